#pragma once
// Told when the IPv4 default route changes (one is added, removed or changed), through the IP
// helper's route notification, so the pinned host route to the peer can follow at once instead
// of at the next poll. The hook runs on the system's notification thread.
#include <functional>
#include <memory>

#include "ip_helper.h"
#include "platform/route_table.h"
#include "quarlo/error.h"

namespace platform::win {

class DefaultRouteWatch final : public RouteChangeWatch {
 public:
  // Fails where the system offers no notification (Wine answers success and never calls).
  static quarlo::Result<std::unique_ptr<DefaultRouteWatch>> start(const IpHelper& ip, std::function<void()> changed);
  ~DefaultRouteWatch() override;  // no call of the hook starts after it returns
  DefaultRouteWatch(const DefaultRouteWatch&) = delete;
  DefaultRouteWatch& operator=(const DefaultRouteWatch&) = delete;

 private:
  DefaultRouteWatch(const IpHelper& ip, std::function<void()> changed) : ip_(ip), changed_(std::move(changed)) {}
  static void CALLBACK onChange(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type);

  const IpHelper& ip_;
  std::function<void()> changed_;
  HANDLE handle_ = nullptr;
};

}  // namespace platform::win
