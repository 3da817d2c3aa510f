#pragma once
// What the Windows bind learned about the system's datagram coalescing when it opened: whether
// sends leave as runs the system cuts (UDP_SEND_MSG_SIZE) and whether reads hand over runs it
// joined (UDP_RECV_MAX_COALESCED_SIZE), and the Winsock error of a refusal. A refused option is
// no failure: the bind then moves one datagram per message.
#include <winsock2.h>

#include <cstddef>
#include <memory>

#include "io.h"

namespace wg {

struct UdpCoalescing {
  bool send = false, receive = false;
  int sendRefused = 0, receiveRefused = 0;  // 0: not refused (on, or never asked for)
};

// The state of a bind made by createPlatformBind(); all off for any other bind.
UdpCoalescing coalescingOf(const Bind& bind);

// How a bind is made: createPlatformBind(offload) is {offload}. Tests may take the options as
// granted without asking the system, and send through a function of their own that plays a
// system refusing what it was said to take (0 or a Winsock error, SENT the bytes that left).
struct UdpBindOptions {
  using SendMsg = int (*)(SOCKET s, WSAMSG* msg, DWORD* sent);
  bool offload = true;
  bool assumeCoalescing = false;
  SendMsg sendMsg = nullptr;  // nullptr: WSASendMsg
};
std::unique_ptr<Bind> createWindowsBind(const UdpBindOptions& options);

// The segment size a joined read's control data (LEN bytes of WSARecvMsg's Control) gives in
// its UDP_COALESCED_INFO message, or 0 when it holds none or is malformed.
size_t coalescedSegment(const char* control, size_t len);

}  // namespace wg
