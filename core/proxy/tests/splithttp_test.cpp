// SplitHTTP's shared HTTP/2 connection against an nghttp2 server in memory: the request as a
// browser's fetch, and streams that share the connection without sharing their faults. Frames
// one caller reads off the socket for another stream wake that stream, and only it.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <map>
#include <string>

#include "http/browser.h"
#include "splithttp.h"

namespace proxy {
namespace {

using Bytes = std::vector<uint8_t>;
using splithttp::Connection;
using splithttp::Leg;

// The server end in memory: every request answered 200, its body fed by send().
class Peer {
 public:
  Peer() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl, uint8_t,
               void* u) {
          static_cast<Peer*>(u)->headers[f->hd.stream_id].emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                                                                         std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
      auto* p = static_cast<Peer*>(u);
      if (f->hd.type == NGHTTP2_RST_STREAM) p->resetByClient[f->hd.stream_id] = f->rst_stream.error_code;
      if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) p->pings++;
      if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      p->streams.push_back(f->hd.stream_id);
      static const char* ok = "200";
      const nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)ok, 7, 3, NGHTTP2_NV_FLAG_NONE}};
      nghttp2_data_provider d{};
      d.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                           void* u2) -> ssize_t {
        auto* q = static_cast<Peer*>(u2);
        Bytes& b = q->down[id];
        if (b.empty()) {
          if (!q->ended[id]) return NGHTTP2_ERR_DEFERRED;
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        }
        const size_t n = std::min(len, b.size());
        std::copy(b.begin(), b.begin() + long(n), buf);
        b.erase(b.begin(), b.begin() + long(n));
        return ssize_t(n);
      };
      nghttp2_submit_response(s, f->hd.stream_id, nv, 1, &d);
      return 0;
    });
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Peer() { nghttp2_session_del(session_); }

  void feed(const uint8_t* data, size_t len) { ASSERT_GE(nghttp2_session_mem_recv(session_, data, len), 0); }
  Bytes take() {
    Bytes out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) out.insert(out.end(), data, data + n);
    return out;
  }
  void send(int32_t stream, const std::string& data, bool end = false) {
    down[stream].insert(down[stream].end(), data.begin(), data.end());
    ended[stream] = end;
    nghttp2_session_resume_data(session_, stream);
  }
  uint32_t clientWindow() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  }
  void reset(int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR); }

  std::vector<int32_t> streams;
  std::map<int32_t, std::vector<std::pair<std::string, std::string>>> headers;
  std::map<int32_t, uint32_t> resetByClient;
  int pings = 0;

 private:
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Bytes> down;
  std::map<int32_t, bool> ended;
};

// The secured stream under the connection: writes go to the peer, reads bring what it sent.
class Wire final : public Stream {
 public:
  explicit Wire(Peer& p) : peer_(p) {}
  int fd() const override { return -1; }
  Io handshake() override { return Io::ok; }
  IoResult write(const uint8_t* data, size_t len) override {
    if (!silent) peer_.feed(data, len);
    return {Io::ok, len};
  }
  IoResult read(uint8_t* buf, size_t cap) override {
    if (broken) return {Io::failed};
    if (silent) return {Io::wantRead};
    if (pending_.empty()) pending_ = peer_.take();
    if (pending_.empty()) return {Io::wantRead};
    reads++;
    const size_t n = std::min(cap, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + long(n), buf);
    pending_.erase(pending_.begin(), pending_.begin() + long(n));
    return {Io::ok, n};
  }
  Io shutdownWrite() override { return Io::ok; }
  std::string error() const override { return "the wire broke"; }

  bool broken = false;
  bool silent = false;  // dropped by a middlebox: what is written is lost, nothing comes
  int reads = 0;

 private:
  Peer& peer_;
  Bytes pending_;
};

bool raised(const Signal& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::string readAll(Connection& c, Leg& leg, Io& last) {
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    const IoResult r = c.read(leg, buf, sizeof buf);
    last = r.status;
    if (r.status != Io::ok) return got;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
}

class SplitHttpConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = std::make_unique<Wire>(peer_);
    wire_ = w.get();
    conn_ = std::make_unique<Connection>(std::move(w), "fb.test", "/xhttp/");
    for (int i = 0; i < 2; ++i) {
      auto s = createSignal();
      ASSERT_TRUE(s.ok());
      signals_[i] = std::move(s.value);
      legs_[i].wake = signals_[i].get();
      conn_->add(legs_[i]);
      ASSERT_EQ(conn_->handshake(legs_[i]), Io::ok);
    }
    Io io;
    readAll(*conn_, legs_[0], io);  // the server's settings and answers
    ASSERT_EQ(peer_.streams.size(), 2u);
    for (auto& s : signals_) s->clear();
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i)
      if (!letGo_[i]) conn_->release(legs_[i]);
  }

  Peer peer_;
  Wire* wire_ = nullptr;
  std::unique_ptr<Connection> conn_;
  Leg legs_[2];
  std::unique_ptr<Signal> signals_[2];
  bool letGo_[2] = {false, false};
};

TEST_F(SplitHttpConnection, EachRequestIsABrowsersFetchWithItsPaddingInTheReferer) {
  const int m = http::chromeMajor();
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {":method", "POST"}, {":authority", "fb.test"}, {":path", "/xhttp/"}, {":scheme", "https"}, {"referer", ""},
      {"content-type", "application/grpc"}, {"user-agent", http::userAgent(m)}, {"sec-ch-ua", http::clientHintBrands(m)},
      {"sec-ch-ua-mobile", "?0"}, {"sec-ch-ua-platform", "\"Windows\""}, {"dnt", "1"},
      {"accept-language", "en-US,en;q=0.9"}, {"sec-fetch-mode", "cors"}, {"sec-fetch-dest", "empty"},
      {"sec-fetch-site", "same-origin"}, {"priority", "u=1, i"}, {"cache-control", "no-cache"}, {"pragma", "no-cache"},
      {"accept", "*/*"}, {"accept-encoding", "gzip"}};
  for (int32_t id : peer_.streams) {
    const auto& h = peer_.headers[id];
    ASSERT_EQ(h.size(), fixed.size());
    for (size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h[i].first, fixed[i].first);
      if (h[i].first != "referer") {
        EXPECT_EQ(h[i].second, fixed[i].second) << h[i].first;
        continue;
      }
      const std::string head = "https://fb.test/xhttp/?x_padding=";
      ASSERT_TRUE(h[i].second.starts_with(head)) << h[i].second;
      const std::string pad = h[i].second.substr(head.size());
      EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);
      EXPECT_GE(pad.size(), 100u);
      EXPECT_LE(pad.size(), 999u);
    }
  }
}

TEST_F(SplitHttpConnection, FramesReadForAnotherStreamWakeOnlyIt) {
  peer_.send(peer_.streams[1], "for the second");
  peer_.send(peer_.streams[0], "for the first");
  Io io;
  EXPECT_EQ(readAll(*conn_, legs_[0], io), "for the first");
  EXPECT_EQ(io, Io::wantRead);
  EXPECT_TRUE(raised(*signals_[1]));
  EXPECT_FALSE(raised(*signals_[0]));
  // Its bytes wait in its own buffer: no read of the socket is needed for them.
  const int reads = wire_->reads;
  EXPECT_EQ(readAll(*conn_, legs_[1], io), "for the second");
  EXPECT_EQ(wire_->reads, reads);
}

TEST_F(SplitHttpConnection, AResetStreamFailsOnlyItself) {
  peer_.reset(peer_.streams[1]);
  peer_.send(peer_.streams[0], "still here", true);
  Io io;
  EXPECT_EQ(readAll(*conn_, legs_[0], io), "still here");
  EXPECT_EQ(io, Io::closed);
  EXPECT_EQ(readAll(*conn_, legs_[1], io), "");
  EXPECT_EQ(io, Io::failed);
  EXPECT_EQ(conn_->error(legs_[1]), "SplitHTTP: поток сброшен сервером");
  EXPECT_TRUE(conn_->usable());
}

TEST_F(SplitHttpConnection, ABrokenConnectionFailsEveryStreamNotYetEnded) {
  peer_.send(peer_.streams[0], "whole", true);
  Io io;
  uint8_t b;
  EXPECT_EQ(conn_->read(legs_[1], &b, 0).status, Io::wantRead);  // the first stream's answer comes in
  wire_->broken = true;
  EXPECT_EQ(readAll(*conn_, legs_[1], io), "");
  EXPECT_EQ(io, Io::failed);
  EXPECT_EQ(conn_->error(legs_[1]), "the wire broke");
  EXPECT_TRUE(raised(*signals_[0]));
  EXPECT_EQ(readAll(*conn_, legs_[0], io), "whole");  // it had ended: what came is delivered
  EXPECT_EQ(io, Io::closed);
  EXPECT_FALSE(conn_->usable());
}

TEST_F(SplitHttpConnection, AStreamLetGoIsResetWithoutTouchingTheOther) {
  peer_.send(peer_.streams[1], "never read");
  conn_->release(legs_[1]);
  letGo_[1] = true;
  peer_.send(peer_.streams[0], "mine");
  Io io;
  EXPECT_EQ(readAll(*conn_, legs_[0], io), "mine");
  EXPECT_EQ(peer_.resetByClient[peer_.streams[1]], uint32_t(NGHTTP2_CANCEL));
  EXPECT_EQ(peer_.resetByClient.count(peer_.streams[0]), 0u);
}

// Many streams on one connection share what may be sent ahead of their readers: each gets a
// smaller window, and a lone stream gets the whole one back.
TEST_F(SplitHttpConnection, ManyStreamsShareTheWindowBudget) {
  EXPECT_EQ(peer_.clientWindow(), 4u << 20);
  std::vector<std::unique_ptr<Leg>> more;
  for (int i = 0; i < 14; ++i) {
    more.push_back(std::make_unique<Leg>());
    conn_->add(*more.back());
    ASSERT_EQ(conn_->handshake(*more.back()), Io::ok);
  }
  Io io;
  readAll(*conn_, legs_[0], io);  // the settings' acknowledgement
  EXPECT_EQ(peer_.clientWindow(), 1u << 20);  // 16 streams in 16 MiB
  for (auto& l : more) conn_->release(*l);
  conn_->release(legs_[1]);
  letGo_[1] = true;
  readAll(*conn_, legs_[0], io);
  EXPECT_EQ(peer_.clientWindow(), 4u << 20);
}

// The health check with limits that make the PING due at once and its ACK overdue at once: a
// peer that answers keeps the connection, a silent one breaks it and every stream on it.
TEST(SplitHttpHealth, APingWithoutItsAckBreaksTheConnection) {
  using namespace std::chrono_literals;
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "answering");
    Peer peer;
    auto w = std::make_unique<Wire>(peer);
    Wire* wire = w.get();
    Connection conn(std::move(w), "fb.test", "/xhttp/", {0ms, 0ms});
    auto signal = createSignal();
    ASSERT_TRUE(signal.ok());
    Leg leg;
    leg.wake = signal.value.get();
    conn.add(leg);
    ASSERT_EQ(conn.handshake(leg), Io::ok);
    Io io;
    readAll(conn, leg, io);
    wire->silent = silent;
    conn.check();  // the PING goes out
    EXPECT_EQ(peer.pings, silent ? 0 : 1);
    conn.check();  // its ACK is read first, or it is overdue
    EXPECT_EQ(conn.usable(), !silent);
    if (silent) {
      EXPECT_TRUE(raised(*signal.value));
      EXPECT_EQ(readAll(conn, leg, io), "");
      EXPECT_EQ(io, Io::failed);
      EXPECT_EQ(conn.error(leg), "SplitHTTP: сервер не ответил на PING");
    }
    conn.release(leg);
  }
}

}  // namespace
}  // namespace proxy
