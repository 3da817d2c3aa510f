#pragma once
// One client connection of the test server: REALITY's decision, then either a relay to the
// cover site, or our TLS 1.3 server handshake with the keyed certificate followed by a VLESS
// server (TCP and length-framed UDP).
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "hello.h"

namespace fallback_server {

struct Options {
  RealityKeys keys;
  std::string cover_host = "127.0.0.1";
  uint16_t cover_port = 0;
  Bytes user_id;          // 16 bytes
  uint16_t suite = 0;     // 0: the client's first of the three
  bool hybrid = true;     // X25519MLKEM768 when the client offers it
  // The certificate compressed when the client offers brotli (a real server never does; it
  // shows the client's check reading a compressed one).
  proxy::testing::Compression compression = proxy::testing::Compression::none;
  // The server's certificate: an Ed25519 key made once per process.
  std::string log_path;
  // SplitHTTP's path prefix (leading and trailing slash).
  std::string xhttp_path = "/xhttp/";
  // SplitHTTP's SETTINGS_MAX_CONCURRENT_STREAMS (0: not sent), and for the tests' faults: a
  // stream to reset_port is reset, and the whole connection carrying a stream to drop_port is
  // dropped, once that stream carried a MiB down; the connection carrying a stream to
  // silent_port goes silent at once (reads and writes nothing, keeps its socket open).
  uint32_t xhttp_max_streams = 0;
  int xhttp_idle_secs = 30;  // a connection quiet this long is closed
  uint16_t xhttp_reset_port = 0, xhttp_drop_port = 0, xhttp_silent_port = 0;
  // Names the server resolves itself (NAME=ADDRESS), before the system's resolver.
  std::vector<std::pair<std::string, std::string>> hosts;
};

// Serves fd to its end and closes it.
void serve(int fd, const Options& options);

// A connection to host:port (-1 when it cannot be made), and a blocking send of all of data.
int connectTo(const std::string& host, uint16_t port, int type = SOCK_STREAM);
using proxy::testing::sendAll;

// Lines for the test's log ("authenticated", "cover", "closed: ...").
void logLine(const Options& options, const std::string& line);

}  // namespace fallback_server
