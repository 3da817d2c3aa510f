#pragma once
// Winsock for the Windows tests' own sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace wg::kit {

// For the test's own sockets, which may come before any bind of the device has started it.
inline void startWinsock() {
  WSADATA started;
  WSAStartup(MAKEWORD(2, 2), &started);
}

// A UDP port nothing holds right now on this machine.
inline uint16_t freeUdpPort() {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  closesocket(s);
  return ntohs(sa.sin_port);
}

}  // namespace wg::kit
