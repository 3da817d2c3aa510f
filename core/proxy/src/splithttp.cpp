// SplitHTTP in its stream-one mode over REALITY: each proxied connection is one HTTP/2 POST
// (prior knowledge, no ALPN), the request body the uplink and the response body the
// downlink, on a connection many requests share. The request looks like a browser's fetch;
// its padding rides in the Referer.
#include "splithttp.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "http/browser.h"

namespace proxy::splithttp {

// Uplink bytes a leg accepts ahead of the server's flow-control window; more waits for its
// WINDOW_UPDATE (which arrives as something to read).
constexpr size_t kMaxUp = 1 << 20;

// The stream window a connection opens with (as Go's client does), and what all its streams
// together may be sent ahead of their readers: with many streams each gets a smaller window
// (a later SETTINGS), so a burst to many slow readers is not held in memory whole.
constexpr uint32_t kStreamWindow = 4 << 20;
constexpr uint32_t kMinStreamWindow = 256 << 10;
constexpr size_t kWindowBudget = 16 << 20;

std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& host, const std::string& path) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  const size_t padding = std::uniform_int_distribution<size_t>(100, 999)(gen);
  const int m = http::chromeMajor();
  return {{":method", "POST"}, {":authority", host}, {":path", path}, {":scheme", "https"},
          {"referer", "https://" + host + path.substr(0, path.find('?')) + "?x_padding=" + std::string(padding, 'X')},
          {"content-type", "application/grpc"},
          {"user-agent", http::userAgent(m)},
          {"sec-ch-ua", http::clientHintBrands(m)},
          {"sec-ch-ua-mobile", "?0"},
          {"sec-ch-ua-platform", "\"Windows\""},
          {"dnt", "1"},
          {"accept-language", "en-US,en;q=0.9"},
          {"sec-fetch-mode", "cors"},
          {"sec-fetch-dest", "empty"},
          {"sec-fetch-site", "same-origin"},
          {"priority", "u=1, i"},
          {"cache-control", "no-cache"},
          {"pragma", "no-cache"},
          {"accept", "*/*"},
          {"accept-encoding", "gzip"}};
}

// nghttp2 calls these from inside mem_recv and mem_send, so always under the connection's lock.
struct Callbacks {
  static Connection& self(void* user) { return *static_cast<Connection*>(user); }
  static Leg* leg(nghttp2_session* s, int32_t stream) {
    return static_cast<Leg*>(nghttp2_session_get_stream_user_data(s, stream));
  }

  static ssize_t body(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source*, void*) {
    Leg* l = leg(s, stream);
    if (!l) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // its stream let go: reset it
    if (l->up.empty()) {
      if (l->upEof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, l->up.size());
    std::memcpy(buf, l->up.front(), n);
    l->up.take(n);
    l->dirty = true;  // room for more uplink
    return ssize_t(n);
  }

  static int header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Leg* l = leg(s, frame->hd.stream_id);
    if (!l || std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") return 0;
    const std::string status(reinterpret_cast<const char*>(value), valuelen);
    if (status == "200") return 0;
    // A refusal ends this request, and the connection takes no more: the server may be no
    // longer ours.
    if (l->error.empty()) l->error = "SplitHTTP: сервер ответил " + status;
    l->dirty = true;
    self(user).refused_ = true;
    return 0;
  }

  static int data(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* d, size_t len, void*) {
    Leg* l = leg(s, stream);
    if (!l) {
      // Its stream let go before the reset went out: the connection's window still opens.
      nghttp2_session_consume_connection(s, len);
      return 0;
    }
    l->down.append(d, len);
    l->dirty = true;
    return 0;
  }

  static int frame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    Connection& c = self(user);
    if (f->hd.stream_id == 0) {
      if (f->hd.type == NGHTTP2_GOAWAY) c.goaway_ = true;
      if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) c.pingSent_.reset();
      // Settings and the connection's window concern every leg.
      if (f->hd.type == NGHTTP2_GOAWAY || f->hd.type == NGHTTP2_WINDOW_UPDATE || f->hd.type == NGHTTP2_SETTINGS)
        c.markAll();
      return 0;
    }
    Leg* l = leg(s, f->hd.stream_id);
    if (!l) return 0;
    // The response's end: the downlink is over, whether or not the uplink still runs.
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      l->ended = true;
    l->dirty = true;
    return 0;
  }

  static int closed(nghttp2_session* s, int32_t stream, uint32_t code, void*) {
    Leg* l = leg(s, stream);
    if (!l) return 0;
    l->ended = l->closed = true;
    if (code != NGHTTP2_NO_ERROR && l->error.empty()) l->error = "SplitHTTP: поток сброшен сервером";
    l->dirty = true;
    return 0;
  }
};

Connection::Connection(std::unique_ptr<Stream> secured, std::string host, std::string path, Health health)
    : inner_(std::move(secured)), fd_(inner_->fd()), host_(std::move(host)), path_(std::move(path)), health_(health) {}

Connection::~Connection() {
  if (!session_) return;
  // A goodbye when the socket takes it at once; nothing waits for it.
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  flush();
  nghttp2_session_del(session_);
}

void Connection::add(Leg& leg) {
  std::lock_guard lock(mu_);
  legs_.push_back(&leg);
}

void Connection::release(Leg& leg) {
  std::lock_guard lock(mu_);
  caller_ = nullptr;
  legs_.erase(std::remove(legs_.begin(), legs_.end(), &leg), legs_.end());
  if (legs_.empty()) idleSince_ = std::chrono::steady_clock::now();
  if (!session_ || leg.id < 0) return;
  nghttp2_session_set_stream_user_data(session_, leg.id, nullptr);
  if (!leg.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, leg.id, NGHTTP2_CANCEL);
  // What it never read still counts against the connection's window.
  if (!leg.down.empty()) nghttp2_session_consume_connection(session_, leg.down.size());
  fitWindow(0);
  flush();
  notify();
}

bool Connection::start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::closed);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::frame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // A stream's window opens only by what its reader took, so a reader that stops holds its
  // stream back, and only its own.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rc = nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) {
    session_ = nullptr;
    return false;
  }
  window_ = kStreamWindow;
  lastFrame_ = std::chrono::steady_clock::now();
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                             {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 10485760}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 4) != 0) return false;
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1073741824 - 65535);
  return true;
}

void Connection::fitWindow(size_t coming) {
  if (!session_ || !error_.empty()) return;
  const size_t open = coming + size_t(std::count_if(legs_.begin(), legs_.end(),
                                                    [](const Leg* l) { return l->id > 0 && !l->closed; }));
  uint32_t want = kStreamWindow;
  while (want > kMinStreamWindow && size_t(want) * std::max<size_t>(open, 1) > kWindowBudget) want /= 2;
  if (want == window_) return;
  window_ = want;
  const nghttp2_settings_entry e{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, want};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &e, 1);
}

bool Connection::submit(Leg& leg) {
  auto h = requestHeaders(host_, path_);
  std::vector<nghttp2_nv> nv;
  for (auto& [k, v] : h)
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::body;
  // A smaller window goes out before the request, so it holds for the new stream too.
  fitWindow(1);
  leg.id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, &leg);
  return leg.id > 0;
}

Io Connection::flush() {
  if (!session_) return error_.empty() ? Io::ok : Io::failed;
  for (;;) {
    if (out_.empty()) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return failAll("SplitHTTP: ошибка HTTP/2"), Io::failed;
      if (n == 0) return Io::ok;
      out_.assign(data, data + n);
    }
    while (!out_.empty()) {
      const IoResult r = inner_->write(out_.data(), out_.size());
      if (r.status == Io::wantRead || r.status == Io::wantWrite) return r.status;
      if (r.status != Io::ok) return failAll(inner_->error()), Io::failed;
      out_.erase(out_.begin(), out_.begin() + long(r.n));
    }
  }
}

// One read off the socket into the session: ok when something came (the caller looks
// again), a wait, or failed once the connection is gone.
Io Connection::readSocket() {
  if (!error_.empty() || !session_) return Io::failed;
  uint8_t in[16384];
  const IoResult r = inner_->read(in, sizeof in);
  if (r.status == Io::closed) return failAll("SplitHTTP: соединение закрыто до конца ответа"), Io::failed;
  if (r.status == Io::failed) return failAll(inner_->error()), Io::failed;
  if (r.status != Io::ok) return r.status;
  lastFrame_ = std::chrono::steady_clock::now();  // anything from the server shows it is there
  if (nghttp2_session_mem_recv(session_, in, r.n) < 0) return failAll("SplitHTTP: ошибка HTTP/2"), Io::failed;
  return flush() == Io::failed ? Io::failed : Io::ok;
}

void Connection::failAll(const std::string& why) {
  if (error_.empty()) error_ = why.empty() ? "SplitHTTP: соединение потеряно" : why;
  for (Leg* l : legs_) {
    if (!l->ended && l->error.empty()) l->error = error_;
    l->dirty = true;
  }
}

void Connection::markAll() {
  for (Leg* l : legs_) l->dirty = true;
}

// Wakes every leg this call moved on but the caller's own.
void Connection::notify() {
  for (Leg* l : legs_) {
    if (!l->dirty) continue;
    l->dirty = false;
    if (l != caller_ && l->wake) l->wake->raise();
  }
}

Io Connection::handshake(Leg& leg) {
  std::lock_guard lock(mu_);
  caller_ = &leg;
  if (!leg.error.empty()) return Io::failed;
  if (!session_) {
    if (!error_.empty()) return leg.error = error_, Io::failed;
    const Io io = inner_->handshake();
    if (io == Io::failed || io == Io::closed) {
      failAll(io == Io::failed ? inner_->error() : "SplitHTTP: сервер закрыл соединение");
      notify();
      return Io::failed;
    }
    if (io != Io::ok) return io;
    if (!start()) {
      failAll("SplitHTTP: запрос не создан");
      notify();
      return Io::failed;
    }
    markAll();  // the legs waiting for the connection go on too
  }
  if (leg.id < 0 && !submit(leg)) leg.error = "SplitHTTP: запрос не создан";
  const Io io = flush();
  notify();
  return leg.error.empty() ? io : Io::failed;
}

IoResult Connection::read(Leg& leg, uint8_t* buf, size_t cap) {
  std::lock_guard lock(mu_);
  caller_ = &leg;
  for (;;) {
    if (!leg.down.empty()) {
      const size_t n = std::min(cap, leg.down.size());
      std::memcpy(buf, leg.down.front(), n);
      leg.down.take(n);
      if (session_) nghttp2_session_consume(session_, leg.id, n);
      flush();
      notify();
      return {Io::ok, n};
    }
    if (!leg.error.empty()) return notify(), IoResult{Io::failed};
    if (leg.ended) return notify(), IoResult{Io::closed};
    if (flush() == Io::failed) continue;
    const Io io = readSocket();
    if (io == Io::ok || io == Io::failed) continue;  // look again: data, an end or an error
    notify();
    return {io};
  }
}

IoResult Connection::write(Leg& leg, const uint8_t* data, size_t len) {
  std::lock_guard lock(mu_);
  caller_ = &leg;
  if (!leg.error.empty() || !error_.empty() || !session_) return {Io::failed};
  if (leg.up.size() >= kMaxUp) {
    const Io io = flush();
    notify();
    if (io == Io::failed) return {Io::failed};
    return {out_.empty() ? Io::wantRead : Io::wantWrite};
  }
  const size_t n = std::min(len, kMaxUp - leg.up.size());
  leg.up.append(data, n);
  nghttp2_session_resume_data(session_, leg.id);
  const Io io = flush();
  notify();
  if (io == Io::failed) return {Io::failed};
  return {Io::ok, n};
}

Io Connection::shutdownWrite(Leg& leg) {
  std::lock_guard lock(mu_);
  caller_ = &leg;
  if (!leg.error.empty() || !error_.empty() || !session_) return Io::failed;
  leg.upEof = true;
  nghttp2_session_resume_data(session_, leg.id);
  const Io io = flush();
  notify();
  return io == Io::failed ? Io::failed : Io::ok;  // what is queued goes out with the next turn
}

std::string Connection::error(const Leg& leg) const {
  std::lock_guard lock(mu_);
  return leg.error.empty() ? error_ : leg.error;
}

bool Connection::pendingOutput() const {
  std::lock_guard lock(mu_);
  return !out_.empty();
}

void Connection::check() {
  std::lock_guard lock(mu_);
  caller_ = nullptr;
  if (!session_ || !error_.empty()) return;
  flush();
  while (readSocket() == Io::ok) {
  }
  // A connection a middlebox dropped without a reset reads as quiet, not as closed: without
  // the PING its streams would wait for answers that never come.
  const auto now = std::chrono::steady_clock::now();
  if (error_.empty() && pingSent_ && now - *pingSent_ >= health_.timeout) {
    failAll("SplitHTTP: сервер не ответил на PING");
  } else if (error_.empty() && !pingSent_ && now - lastFrame_ >= health_.idle) {
    if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0) {
      pingSent_ = now;
      flush();
    }
  }
  notify();
}

std::optional<std::chrono::steady_clock::time_point> Connection::idleSince() const {
  std::lock_guard lock(mu_);
  if (!legs_.empty()) return std::nullopt;
  return idleSince_;
}

bool Connection::usable() const {
  std::lock_guard lock(mu_);
  return error_.empty() && !goaway_ && !refused_;
}

bool Connection::full() const {
  std::lock_guard lock(mu_);
  if (!session_) return false;
  const uint32_t limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  const size_t open = size_t(std::count_if(legs_.begin(), legs_.end(), [](const Leg* l) { return !l->closed; }));
  return open >= limit;
}

}  // namespace proxy::splithttp
