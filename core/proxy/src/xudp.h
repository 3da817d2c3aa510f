#pragma once
// XUDP: UDP datagrams as Mux frames on one VLESS stream (command 3), the way the Vision flow
// carries UDP. One stream is one flow (a source address and port); its first datagram opens the
// session with the flow's destination, later ones may name their own. The server's frames may
// name the datagram's source (a full-cone reply).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "proxy/instance.h"

namespace proxy::xudp {

// The largest datagram a frame carries (what the reference writer drops beyond).
inline constexpr size_t kMaxPayload = 7526;

// The first datagram of a flow (status New, global ID zero: no reuse across flows is asked for).
// false, nothing appended, for an empty or oversized datagram or a destination without an address.
bool appendNew(std::vector<uint8_t>& out, const Destination& dest, const uint8_t* payload, size_t len);
// A later datagram to dest (status Keep with the address).
bool appendKeep(std::vector<uint8_t>& out, const Destination& dest, const uint8_t* payload, size_t len);

// The server's frames in any split.
class Reader {
 public:
  // source is set when the frame named the datagram's sender.
  using Sink = std::function<void(const Destination* source, const uint8_t* payload, size_t len)>;
  void feed(const uint8_t* data, size_t len, const Sink& sink);
  // The server ended the session (End, an unknown status or a short metadata length).
  bool ended() const { return ended_; }

 private:
  std::vector<uint8_t> partial_;
  bool ended_ = false;
};

}  // namespace proxy::xudp
