#pragma once
// The VLESS wire format (encryption "none"): the request header that opens every proxied
// connection, the server's response header, and the length framing of UDP datagrams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "proxy/instance.h"

namespace proxy::vless {

using UserId = std::array<uint8_t, 16>;

// A UUID in its text form, or a text of 1 to 30 bytes mapped to a name-based UUID.
quarlo::Result<UserId> parseUserId(std::string_view text);

// mux carries XUDP (UDP under the Vision flow) and names no destination in the header.
enum class Command : uint8_t { tcp = 1, udp = 2, mux = 3 };

// Version, user, addons (the flow), command, port, address. A host name longer than 255
// bytes cannot be written and fails.
quarlo::Result<std::vector<uint8_t>> requestHeader(const UserId& user, std::string_view flow, Command cmd,
                                                   const Destination& dest);

// The server's version and addons before the body, taken off the stream in any split.
class ResponseReader {
 public:
  // How many leading bytes of data belong to the header (all of them while it is incomplete).
  size_t feed(const uint8_t* data, size_t len);
  bool done() const { return state_ == State::body; }
  bool failed() const { return state_ == State::bad; }

 private:
  enum class State { version, addonsLength, addons, body, bad };
  State state_ = State::version;
  size_t addonsLeft_ = 0;
};

// Largest payload one UDP frame carries; what cannot be framed is dropped, as a datagram may be.
inline constexpr size_t kMaxDatagram = 8190;

// Appends the frame of one datagram; false (nothing appended) for an empty or oversized one.
bool appendDatagram(std::vector<uint8_t>& out, const uint8_t* payload, size_t len);

// Cuts the downlink of a UDP connection into datagrams; a frame may arrive in any split.
class DatagramReader {
 public:
  using Sink = std::function<void(const uint8_t* payload, size_t len)>;
  void feed(const uint8_t* data, size_t len, const Sink& sink);

 private:
  std::vector<uint8_t> partial_;  // an unfinished frame, length bytes included
};

}  // namespace proxy::vless
