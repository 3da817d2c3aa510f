// SplitHTTP in its stream-one mode over REALITY: each proxied connection is one HTTP/2 POST
// on a connection of its own (prior knowledge, no ALPN), the request body the uplink and the
// response body the downlink. The request looks like a browser's fetch; its padding rides in
// the Referer.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <random>

#include "http/browser.h"
#include "stream.h"

namespace proxy {
namespace {

using Bytes = std::vector<uint8_t>;

// Uplink bytes accepted ahead of the server's flow-control window; more waits for its
// WINDOW_UPDATE (which arrives as something to read).
constexpr size_t kMaxUp = 1 << 20;

class SplitHttpStream final : public Stream {
 public:
  SplitHttpStream(std::unique_ptr<Stream> secured, std::string host, std::string path)
      : inner_(std::move(secured)), host_(std::move(host)), path_(std::move(path)) {}
  ~SplitHttpStream() override { nghttp2_session_del(session_); }

  int fd() const override { return inner_->fd(); }

  Io handshake() override {
    if (!session_) {
      const Io io = inner_->handshake();
      if (io != Io::ok) return io == Io::failed ? fail(inner_->error()) : io;
      if (!start()) return fail("SplitHTTP: запрос не создан");
    }
    return flush();
  }

  IoResult read(uint8_t* buf, size_t cap) override {
    for (;;) {
      if (!down_.empty()) {
        const size_t n = std::min(cap, down_.size());
        std::copy(down_.begin(), down_.begin() + long(n), buf);
        down_.erase(down_.begin(), down_.begin() + long(n));
        nghttp2_session_consume(session_, stream_, n);
        flush();
        return {Io::ok, n};
      }
      if (!error_.empty()) return {Io::failed};
      if (ended_) return {Io::closed};
      uint8_t in[16384];
      const IoResult r = inner_->read(in, sizeof in);
      if (r.status == Io::closed) return {ended_ ? Io::closed : fail("SplitHTTP: соединение закрыто до конца ответа")};
      if (r.status != Io::ok) return {r.status == Io::failed ? fail(inner_->error()) : r.status};
      if (nghttp2_session_mem_recv(session_, in, r.n) < 0) return {fail("SplitHTTP: ошибка HTTP/2")};
      if (const Io f = flush(); f == Io::failed) return {f};
    }
  }

  IoResult write(const uint8_t* data, size_t len) override {
    if (!error_.empty()) return {Io::failed};
    if (up_.size() >= kMaxUp) {
      flush();
      return {Io::wantRead};
    }
    const size_t n = std::min(len, kMaxUp - up_.size());
    up_.insert(up_.end(), data, data + n);
    nghttp2_session_resume_data(session_, stream_);
    if (const Io f = flush(); f == Io::failed) return {f};
    return {Io::ok, n};
  }

  Io shutdownWrite() override {
    up_eof_ = true;
    nghttp2_session_resume_data(session_, stream_);
    const Io io = flush();
    return io == Io::wantWrite ? Io::ok : io;  // what is queued goes out with the next turn
  }

  std::string error() const override { return error_; }

 private:
  Io fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return Io::failed;
  }

  // Frames from nghttp2 to the secured stream, as far as it takes them now.
  Io flush() {
    for (;;) {
      if (out_.empty()) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return fail("SplitHTTP: ошибка HTTP/2");
        if (n == 0) return Io::ok;
        out_.assign(data, data + n);
      }
      while (!out_.empty()) {
        const IoResult r = inner_->write(out_.data(), out_.size());
        if (r.status != Io::ok) return r.status == Io::failed ? fail(inner_->error()) : r.status;
        out_.erase(out_.begin(), out_.begin() + long(r.n));
      }
    }
  }

  static ssize_t body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                      void* user) {
    auto* s = static_cast<SplitHttpStream*>(user);
    if (s->up_.empty()) {
      if (s->up_eof_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, s->up_.size());
    std::copy(s->up_.begin(), s->up_.begin() + long(n), buf);
    s->up_.erase(s->up_.begin(), s->up_.begin() + long(n));
    return ssize_t(n);
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<SplitHttpStream*>(user);
    if (frame->hd.stream_id == s->stream_ && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status" &&
        std::string_view(reinterpret_cast<const char*>(value), valuelen) != "200")
      s->fail("SplitHTTP: сервер ответил " + std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* d, size_t len, void* user) {
    auto* s = static_cast<SplitHttpStream*>(user);
    if (stream == s->stream_) s->down_.insert(s->down_.end(), d, d + len);
    return 0;
  }
  // The response's end: the downlink is over, whether or not our uplink still runs.
  static int frame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<SplitHttpStream*>(user);
    if (f->hd.stream_id == s->stream_ && (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      s->ended_ = true;
    return 0;
  }
  static int closed(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    auto* s = static_cast<SplitHttpStream*>(user);
    if (stream != s->stream_) return 0;
    s->ended_ = true;
    if (code != NGHTTP2_NO_ERROR) s->fail("SplitHTTP: поток сброшен сервером");
    return 0;
  }

  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(cb, header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, closed);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, frame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The window opens only by what the relay took, so a reader that stops holds the server back.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rc = nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return false;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4194304},
                                               {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
                                               {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 10485760}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 4) != 0) return false;
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1073741824 - 65535);

    static thread_local std::mt19937 gen{std::random_device{}()};
    const size_t padding = std::uniform_int_distribution<size_t>(100, 999)(gen);
    const int m = http::chromeMajor();
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":authority", host_}, {":path", path_}, {":scheme", "https"},
        {"referer", "https://" + host_ + path_.substr(0, path_.find('?')) + "?x_padding=" + std::string(padding, 'X')},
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
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : h)
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = body;
    stream_ = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, this);
    return stream_ > 0;
  }

  std::unique_ptr<Stream> inner_;
  std::string host_, path_;
  nghttp2_session* session_ = nullptr;
  int32_t stream_ = -1;
  Bytes up_, down_, out_;
  bool up_eof_ = false, ended_ = false;
  std::string error_;
};

}  // namespace

std::string splitHttpPath(const std::string& path) {
  std::string p = path.substr(0, path.find('?'));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  const auto q = path.find('?');
  return q == std::string::npos ? p : p + path.substr(q);
}

std::unique_ptr<Stream> splitHttpStream(std::unique_ptr<Stream> secured, const std::string& host, const std::string& path) {
  return std::unique_ptr<Stream>(new SplitHttpStream(std::move(secured), host, splitHttpPath(path)));
}

}  // namespace proxy
