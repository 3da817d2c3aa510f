#pragma once
// SplitHTTP's HTTP/2 connection, shared by many stream-one requests: one nghttp2 session over
// one secured stream, each request's buffers and flow control its own. Used from the relay's
// thread and the probe's, so every call takes the connection's lock; none of them blocks.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter.h"
#include "stream.h"

struct nghttp2_session;

namespace proxy::splithttp {

using Bytes = std::vector<uint8_t>;

// The request's pseudo-headers and headers, in the order they are sent; the padding is drawn anew.
std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& host, const std::string& path);

// Bytes taken from the front without moving the rest each time; a burst's room is given back
// once it drained.
class ByteQueue {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return head_ == data_.size(); }
  const uint8_t* front() const { return data_.data() + head_; }
  void append(const uint8_t* p, size_t n) { data_.insert(data_.end(), p, p + n); }
  void take(size_t n) {
    head_ += n;
    if (head_ == data_.size()) {
      head_ = 0;
      if (data_.capacity() > kKeep) Bytes().swap(data_);
      else data_.clear();
    } else if (head_ >= kKeep && head_ * 2 >= data_.size()) {
      data_.erase(data_.begin(), data_.begin() + long(head_));
      head_ = 0;
    }
  }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  Bytes data_;
  size_t head_ = 0;
};

// One request on a connection: the stream's own state, kept by the stream, changed under the
// connection's lock.
struct Leg {
  Signal* wake = nullptr;  // raised when another caller moved this leg on; none for a lone stream
  int32_t id = -1;         // the HTTP/2 stream, once the request went out
  ByteQueue up, down;      // uplink not yet framed, downlink not yet read
  bool upEof = false;      // the uplink's end is to be sent
  bool ended = false;      // the response ended (or the stream closed)
  bool closed = false;     // nghttp2 closed the stream
  bool dirty = false;      // moved on since its owner last looked
  std::string error;
};

// The health check's limits: a PING once the server sent nothing for `idle`, and the
// connection is broken when the ACK has not come `timeout` later.
struct Health {
  std::chrono::milliseconds idle{45000}, timeout{15000};
};

class Connection {
 public:
  Connection(std::unique_ptr<Stream> secured, std::string host, std::string path, Health health = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // The leg joins; its request goes out with its first handshake() once the connection is up.
  void add(Leg& leg);
  // Stops the leg (an unfinished stream is reset) and forgets it.
  void release(Leg& leg);

  Io handshake(Leg& leg);
  IoResult read(Leg& leg, uint8_t* buf, size_t cap);
  IoResult write(Leg& leg, const uint8_t* data, size_t len);
  Io shutdownWrite(Leg& leg);
  std::string error(const Leg& leg) const;
  bool pendingOutput() const;

  // For the pool: takes in what the server sent while no stream was reading (a GOAWAY, the
  // end of the connection, a PING's ACK), so a connection the server closed while idle is not
  // reused; then the health check: sends the PING when it is due, and fails the connection
  // (every stream not yet ended with it) when its ACK is overdue. Whoever calls it about once a
  // second keeps the check's figures to that second.
  void check();
  // Whether new requests may come (not failed, no GOAWAY, no refusal), whether the peer's
  // limit of concurrent streams is reached, and since when no stream has used it.
  bool usable() const;
  bool full() const;
  std::optional<std::chrono::steady_clock::time_point> idleSince() const;

 private:
  bool start();
  bool submit(Leg& leg);
  Io flush();
  Io readSocket();
  void failAll(const std::string& why);
  void fitWindow(size_t coming);
  void notify();
  void markAll();

  friend struct Callbacks;  // nghttp2's, in the source file

  mutable std::mutex mu_;
  std::unique_ptr<Stream> inner_;
  const int fd_;
  const std::string host_, path_;
  nghttp2_session* session_ = nullptr;  // once the secured stream is up
  std::vector<Leg*> legs_;
  Leg* caller_ = nullptr;  // the leg whose call runs now: it needs no wake
  Bytes out_;              // frames the socket has not taken yet
  std::string error_;      // the connection failed: every unfinished leg with it
  bool goaway_ = false, refused_ = false;
  uint32_t window_ = 0;  // the initial stream window our SETTINGS last gave
  const Health health_;
  std::chrono::steady_clock::time_point lastFrame_;  // when the server last sent anything
  std::optional<std::chrono::steady_clock::time_point> pingSent_;  // our PING awaiting its ACK
  std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::now();
};

}  // namespace proxy::splithttp
