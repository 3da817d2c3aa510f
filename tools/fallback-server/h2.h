#pragma once
// SplitHTTP's server side: HTTP/2 with prior knowledge on an accepted REALITY session, many
// stream-one POSTs at once, each body a VLESS request (TCP, length-framed UDP or XUDP) and
// its uplink, each response body the downlink.
#include <functional>

#include "session.h"
#include "udp.h"

namespace fallback_server {

// The secured session under HTTP/2.
struct Channel {
  int fd = -1;
  // One step of reading: a whole record's application data appended to plain, or one socket
  // read buffered; ended once the client ended; false when the session broke.
  std::function<bool(Bytes& plain, bool& ended)> receive;
  // A whole record header is buffered already, so receive() goes on without the socket.
  std::function<bool()> buffered;
  std::function<bool(View data)> send;
};

// Serves HTTP/2 on ch until the client goes; plain holds what came after the preface began.
void serveHttp2(Channel& ch, Bytes& plain, const Options& o);

}  // namespace fallback_server
