#pragma once
// Debian's wireguard-go as a device behind the module's device seam: a second, independent
// implementation of the same configuration protocol, so the module's tests do not depend on
// the device they drive.
#include "tunnel/tunnel.h"

namespace tunnel::testing {

DeviceMaker wireguardGoDevice();

// One configuration-protocol exchange with the wireguard-go device NAME; the reply without
// its errno line, or an error naming the errno.
quarlo::Result<std::string> uapiExchange(const std::string& name, const std::string& request);

}  // namespace tunnel::testing
