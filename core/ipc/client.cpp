// The client half, used by the bridge library: the owner check comes before a single byte
// of the request leaves, so a squatter never sees a tunnel configuration.
#include <cstdlib>

#include "ipc/ipc.h"
#include "line_reader.h"

namespace ipc {

std::string channelPath() {
  const char* over = std::getenv("QUARLO_PIPE");
  if (over && *over) return over;
  return platform::defaultChannelPath();
}

quarlo::Error serverIsSystem(Conn& conn) { return conn.peerIsSystem(); }

quarlo::Result<Resp> Call(const Req& req, std::chrono::milliseconds timeout) {
  const platform::Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = platform::connectLocal(channelPath(), deadline);
  if (!conn.ok()) return conn.error;
  if (quarlo::Error e = serverIsSystem(*conn.value)) return e;
  if (quarlo::Error e = conn.value->writeAll(encodeReq(req) + "\n", deadline)) return e;
  auto line = readLine(*conn.value, deadline, 0);
  if (!line.ok()) return line.error;
  auto resp = decodeResp(line.value);
  if (!resp.ok()) return resp.error;
  return resp;
}

}  // namespace ipc
