#include "route_watch_windows.h"

#include "win_text.h"

namespace platform::win {

quarlo::Result<std::unique_ptr<DefaultRouteWatch>> DefaultRouteWatch::start(const IpHelper& ip,
                                                                              std::function<void()> changed) {
  if (!ip.notifyRouteChange2 || !ip.cancelMibChangeNotify2) return sysError("маршруты", ERROR_CALL_NOT_IMPLEMENTED);
  std::unique_ptr<DefaultRouteWatch> w(new DefaultRouteWatch(ip, std::move(changed)));
  if (DWORD e = ip.notifyRouteChange2(AF_INET, onChange, w.get(), FALSE, &w->handle_)) return sysError("маршруты", e);
  if (!w->handle_) return sysError("маршруты", ERROR_CALL_NOT_IMPLEMENTED);  // Wine's pretence
  return w;
}

DefaultRouteWatch::~DefaultRouteWatch() {
  // Waits for a running callback to return, as the system documents.
  if (handle_) ip_.cancelMibChangeNotify2(handle_);
}

void CALLBACK DefaultRouteWatch::onChange(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  auto* w = static_cast<DefaultRouteWatch*>(context);
  if (type == MibInitialNotification || !row) return;
  if (row->DestinationPrefix.PrefixLength != 0) return;  // only the default route moves the pin
  try {
    w->changed_();
  } catch (...) {
  }
}

}  // namespace platform::win
