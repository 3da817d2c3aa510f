#pragma once
// The system's name resolver.
#include <string>
#include <vector>

#include "platform/ip.h"
#include "quarlo/error.h"

namespace platform {

// Every address the system resolver gives for host, in its order; an error when there is none.
quarlo::Result<std::vector<IpAddress>> resolveHost(const std::string& host);

}  // namespace platform
