#include "sockets.h"

namespace platform {

bool socketsReady() {
  // Never cleaned up: the process needs it until it ends.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace platform
