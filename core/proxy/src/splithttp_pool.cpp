// SplitHTTP's streams and the pool of HTTP/2 connections they share: at most mux's count of
// connections, a new one while fewer exist, then a random one of them; each connection takes
// a drawn number of requests and new ones for a drawn time, and closes once retired and its
// last stream ended. A connection at the peer's limit of concurrent streams is passed over,
// and when all are, another one opens.
#include <algorithm>
#include <chrono>
#include <random>

#include "splithttp.h"

namespace proxy {
namespace {

constexpr auto kIdleClose = std::chrono::seconds(300);

using splithttp::Connection;
using splithttp::Leg;

class SplitHttpStream final : public Stream {
 public:
  SplitHttpStream(std::shared_ptr<Connection> conn, std::unique_ptr<Signal> wake)
      : conn_(std::move(conn)), wake_(std::move(wake)) {
    leg_.wake = wake_.get();
    conn_->add(leg_);
  }
  ~SplitHttpStream() override { conn_->release(leg_); }

  int fd() const override { return conn_->fd(); }
  Io handshake() override { return conn_->handshake(leg_); }
  IoResult read(uint8_t* buf, size_t cap) override { return conn_->read(leg_, buf, cap); }
  IoResult write(const uint8_t* data, size_t len) override { return conn_->write(leg_, data, len); }
  Io shutdownWrite() override { return conn_->shutdownWrite(leg_); }
  std::string error() const override { return conn_->error(leg_); }
  int wakeFd() const override { return wake_ ? wake_->fd() : -1; }
  void clearWake() override {
    if (wake_) wake_->clear();
  }
  bool pendingOutput() const override { return conn_->pendingOutput(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Signal> wake_;
  Leg leg_;
};

class SplitHttpTransportImpl final : public StreamTransport {
 public:
  SplitHttpTransportImpl(SecuredDial dial, std::string host, std::string path, SplitHttpMux mux)
      : dial_(std::move(dial)), host_(std::move(host)), path_(std::move(path)), mux_(mux) {}

  quarlo::Result<std::unique_ptr<Stream>> open() const override {
    auto wake = createSignal();
    if (!wake.ok()) return wake.error;
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Each connection's health first (what its server said while no stream read it: a GOAWAY,
    // its end, a PING's ACK), so a connection known broken is never chosen.
    look(now);
    std::vector<size_t> open;
    for (size_t i = 0; i < live_.size(); ++i)
      if (!live_[i].conn->full()) open.push_back(i);
    // Without a limit one connection serves until it fails.
    const size_t most = mux_.maxConnections > 0 ? size_t(mux_.maxConnections) : 1;
    size_t at;
    if (live_.size() < most || open.empty()) {
      auto secured = dial_();
      if (!secured.ok()) return secured.error;
      Entry e;
      e.conn = std::make_shared<Connection>(std::move(secured.value), host_, path_, health());
      e.left = draw(mux_.requestsMin, mux_.requestsMax);
      const int secs = draw(mux_.reuseSecsMin, mux_.reuseSecsMax);
      e.until = secs > 0 ? now + std::chrono::seconds(secs) : std::chrono::steady_clock::time_point::max();
      live_.push_back(std::move(e));
      at = live_.size() - 1;
    } else {
      at = open[std::uniform_int_distribution<size_t>(0, open.size() - 1)(gen_)];
    }
    std::shared_ptr<Connection> conn = live_[at].conn;
    // Its last request: retired now, it closes once its streams end (and is looked after till then).
    if (live_[at].left > 0 && --live_[at].left == 0) {
      retired_.push_back(conn);
      live_.erase(live_.begin() + long(at));
    }
    return std::unique_ptr<Stream>(new SplitHttpStream(std::move(conn), std::move(wake.value)));
  }

  // The relay's turn about once a second: the health check runs whether or not data moves,
  // on the connections in use and on those the pool keeps idle.
  void tick() const override {
    std::lock_guard lock(mu_);
    look(std::chrono::steady_clock::now());
  }

 private:
  // Checks every connection; a broken one, one past its reuse time or one idle for long
  // leaves the pool (and closes with its last stream). The retired ones are checked too, so
  // their streams do not hang on a connection that died silently.
  void look(std::chrono::steady_clock::time_point now) const {
    std::erase_if(live_, [&](const Entry& e) {
      e.conn->check();
      const auto idle = e.conn->idleSince();
      if (e.conn->usable() && now < e.until && !(idle && now - *idle >= kIdleClose)) return false;
      retired_.push_back(e.conn);
      return true;
    });
    std::erase_if(retired_, [](const std::weak_ptr<Connection>& w) {
      const auto conn = w.lock();
      if (!conn) return true;
      conn->check();
      return false;
    });
  }

  splithttp::Health health() const {
    splithttp::Health h;
    if (mux_.pingIdleMs > 0) h.idle = std::chrono::milliseconds(mux_.pingIdleMs);
    if (mux_.pingTimeoutMs > 0) h.timeout = std::chrono::milliseconds(mux_.pingTimeoutMs);
    return h;
  }

  struct Entry {
    std::shared_ptr<Connection> conn;
    int left = 0;  // requests it still takes; 0 without a limit
    std::chrono::steady_clock::time_point until;
  };

  // A number in [lo, hi]; 0 (no limit) when the range is empty or not positive.
  int draw(int lo, int hi) const {
    if (lo <= 0 || hi < lo) return 0;
    return std::uniform_int_distribution<int>(lo, hi)(gen_);
  }

  const SecuredDial dial_;
  const std::string host_, path_;
  const SplitHttpMux mux_;
  mutable std::mutex mu_;
  mutable std::vector<Entry> live_;
  mutable std::vector<std::weak_ptr<Connection>> retired_;  // still carrying streams
  mutable std::mt19937 gen_{std::random_device{}()};
};

}  // namespace

std::string splitHttpPath(const std::string& path) {
  std::string p = path.substr(0, path.find('?'));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  const auto q = path.find('?');
  return q == std::string::npos ? p : p + path.substr(q);
}

std::unique_ptr<StreamTransport> splitHttpTransport(SecuredDial dial, const std::string& host, const std::string& path,
                                                    const SplitHttpMux& mux) {
  return std::unique_ptr<StreamTransport>(new SplitHttpTransportImpl(std::move(dial), host, splitHttpPath(path), mux));
}

}  // namespace proxy
