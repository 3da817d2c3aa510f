// An adapter named the way the proxy core names the one it creates: its GUID is the MD5 digest
// of the name, the digest's 16 bytes in order as the GUID's memory image.
#include "adapter_lookup_windows.h"

#include <bcrypt.h>

#include <cstring>

#include "platform/adapter_lookup.h"
#include "win_text.h"

namespace platform {
namespace win {

bool guidOfName(const std::string& name, GUID& out) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) return false;
  UCHAR digest[16];
  const bool ok = BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(name.data())),
                             static_cast<ULONG>(name.size()), digest, sizeof digest) == 0;
  BCryptCloseAlgorithmProvider(alg, 0);
  static_assert(sizeof(GUID) == sizeof digest);
  if (ok) std::memcpy(&out, digest, sizeof out);
  return ok;
}

quarlo::Result<int> findAdapterOn(const IpHelper& ip, const std::string& name) {
  GUID guid{};
  if (!guidOfName(name, guid)) return quarlo::Error("адаптер " + name + ": MD5 недоступен");
  if (!ip.convertInterfaceGuidToLuid || !ip.convertInterfaceLuidToIndex)
    return sysError("адаптер " + name, ERROR_CALL_NOT_IMPLEMENTED);
  NET_LUID luid{};
  if (DWORD e = ip.convertInterfaceGuidToLuid(&guid, &luid)) return sysError("адаптер " + name + " не найден", e);
  NET_IFINDEX index = 0;
  if (DWORD e = ip.convertInterfaceLuidToIndex(&luid, &index)) return sysError("адаптер " + name + " не найден", e);
  return static_cast<int>(index);
}

}  // namespace win

quarlo::Result<int> findAdapter(const std::string& name) { return win::findAdapterOn(win::systemIpHelper(), name); }

}  // namespace platform
