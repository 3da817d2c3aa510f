#include "wintun_api.h"

#include <mutex>
#include <type_traits>

namespace wg::wintun {

const Api* load(std::string* error) {
  static std::once_flag once;
  static Api api{};
  static bool ok = false;
  static std::string why;
  std::call_once(once, [] {
    // The program's folder first (where the installer puts it), then the system's; never the
    // working folder or PATH.
    HMODULE dll = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      why = "wintun.dll не загрузилась (код " + std::to_string(GetLastError()) + ")";
      return;
    }
    bool all = true;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
      if (!slot) {
        all = false;
        why = std::string("в wintun.dll нет ") + name;
      }
    };
    bind(api.createAdapter, "WintunCreateAdapter");
    bind(api.closeAdapter, "WintunCloseAdapter");
    bind(api.getAdapterLuid, "WintunGetAdapterLUID");
    bind(api.startSession, "WintunStartSession");
    bind(api.endSession, "WintunEndSession");
    bind(api.getReadWaitEvent, "WintunGetReadWaitEvent");
    bind(api.receivePacket, "WintunReceivePacket");
    bind(api.releaseReceivePacket, "WintunReleaseReceivePacket");
    bind(api.allocateSendPacket, "WintunAllocateSendPacket");
    bind(api.sendPacket, "WintunSendPacket");
    ok = all;
  });
  if (!ok && error) *error = why;
  return ok ? &api : nullptr;
}

}  // namespace wg::wintun
