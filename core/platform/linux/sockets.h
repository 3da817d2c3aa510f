#pragma once
// The socket headers of this platform, for the address and resolver code shared by both
// backends (core/platform/ip_text.cpp, name_resolver.cpp).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

// Sockets need no start on Linux.
inline bool socketsReady() { return true; }

}  // namespace platform
