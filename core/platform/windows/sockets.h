#pragma once
// The socket headers of this platform, for the address and resolver code shared by both
// backends (core/platform/ip_text.cpp, name_resolver.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {

// Winsock, started once for the process the first time a caller needs it; whether it is ready.
bool socketsReady();

}  // namespace platform
