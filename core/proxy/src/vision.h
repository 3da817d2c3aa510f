#pragma once
// The Vision flow ("xtls-rprx-vision") between the VLESS header and the body: the first
// writes of each direction go in padded frames, so an inner TLS handshake's record sizes do not
// show, and once the inner session is TLS 1.3 with its first application record, each
// direction switches to carrying the inner bytes directly on the raw socket.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace proxy::vision {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;
using UserId = std::array<uint8_t, 16>;

inline constexpr size_t kBuffer = 8192;
inline constexpr size_t kFrameHeader = 21;  // UUID and the 5-byte header, the most a frame adds
inline constexpr uint8_t kContinue = 0, kEnd = 1, kDirect = 2;

// What both directions of one connection learn about the inner traffic from the first
// buffers they see: whether it is TLS, and whether its ServerHello chose TLS 1.3 with a
// cipher that allows the direct copy.
struct Filter {
  int count = 8;  // buffers still to look at, both directions together
  bool is_tls = false;
  bool is_tls12plus = false;
  bool enable_xtls = false;
  uint16_t cipher = 0;
  long remaining_server_hello = -1;

  void inspect(View buffer);
};

// Uniform in [0, n).
using Random = std::function<uint32_t(uint32_t n)>;
Random systemRandom();

class Writer {
 public:
  Writer(const UserId& user, Filter& filter, Random random);

  // Frames one write into out. A write is cut into buffers of at most 8192 bytes, as the
  // reference cuts its writes. Returns false when this write must go to the raw socket
  // unframed instead (the direct copy began): out is then untouched and the caller sends
  // data itself, no longer through the outer TLS.
  bool write(View data, Bytes& out);
  // The frame sent with the request header when no first payload came in time.
  void writeEmpty(Bytes& out);
  bool padding() const { return padding_; }
  bool direct() const { return direct_; }

 private:
  void frame(uint8_t command, View content, bool long_padding, Bytes& out);
  const UserId user_;
  Filter& filter_;
  Random random_;
  bool uuid_sent_ = false;
  bool padding_ = true;
  bool direct_pending_ = false;
  bool direct_ = false;
};

class Reader {
 public:
  Reader(const UserId& user, Filter& filter);

  // Unpads one chunk of the downlink into out. When direct() turns true in this call, the
  // server's frames have ended with Direct: the caller appends what the outer TLS still holds
  // (decrypted and raw) and from then on reads the raw socket.
  void read(View chunk, Bytes& out);
  bool direct() const { return direct_; }
  // The stream broke the frame format in a way no server writes (a frame longer than a buffer).
  bool failed() const { return failed_; }

 private:
  void unpad(View chunk, Bytes& out);
  const UserId user_;
  Filter& filter_;
  bool within_padding_ = true;
  bool direct_ = false;
  bool failed_ = false;
  bool first_ = true;        // no frame seen yet: the UUID may still arrive in pieces
  Bytes pending_;            // bytes held while the first frame's UUID is decided
  int header_left_ = -1;     // -1: between frames (the initial state)
  uint8_t header_[5] = {};
  uint8_t command_ = 0;
  size_t content_left_ = 0, padding_left_ = 0;
};

}  // namespace proxy::vision
