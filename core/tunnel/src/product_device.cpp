// The product's own WireGuard-protocol device behind the module's device seam.
#include "tunnel/tunnel.h"

namespace tunnel {

DeviceMaker productDevice() {
  return {[](const std::string& name, int mtu) { return wg::createAdapter(name, mtu); },
          [](std::unique_ptr<wg::Adapter> adapter, wg::Logger log) {
            return wg::createDevice(std::move(adapter), std::move(log));
          }};
}

}  // namespace tunnel
