// The server half: one request line in, one answer line out, then the connection closes.
#include <exception>

#include "ipc/ipc.h"
#include "line_reader.h"

namespace ipc {

quarlo::Result<std::unique_ptr<Listener>> Listen() { return platform::listenLocal(channelPath()); }

void Serve(Conn& conn, const Handler& handler) {
  try {
    const auto now = std::chrono::steady_clock::now();
    const platform::Deadline deadline = now + kServeDeadline;
    auto line = readLine(conn, deadline, kMaxRequest, now + kFirstByteDeadline);
    if (!line.ok()) return;
    auto req = decodeReq(line.value);
    if (!req.ok()) return;
    req.value.pid = conn.peerPid();
    Resp resp = handler(std::move(req.value));
    // The client may be gone already; there is nobody to tell.
    (void)conn.writeAll(encodeResp(resp) + "\n", deadline);
  } catch (...) {
    // A failing handler costs this one connection its answer, nothing more.
  }
}

}  // namespace ipc
