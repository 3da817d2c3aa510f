#include "reality/spider.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <set>

#include "http/browser.h"

namespace proxy::reality {

constexpr size_t kPageKept = 1 << 20;

struct SpiderCallbacks {
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Spider*>(user);
    if (frame->hd.stream_id == s->stream_ && namelen == 7 && std::memcmp(name, ":status", 7) == 0)
      s->status_ = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    return 0;
  }
  static int data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* d, size_t len, void* user) {
    auto* s = static_cast<Spider*>(user);
    if (stream != s->stream_) return 0;
    s->body_ += len;
    if (s->page_.size() < kPageKept)
      s->page_.append(reinterpret_cast<const char*>(d), std::min(len, kPageKept - s->page_.size()));
    return 0;
  }
  static int closed(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    auto* s = static_cast<Spider*>(user);
    if (stream == s->stream_) s->done_ = true;
    return 0;
  }
};

Spider::Spider(std::string host, std::string path, size_t padding)
    : host_(std::move(host)), path_(path.empty() ? "/" : std::move(path)), padding_(padding) {}

Spider::~Spider() { nghttp2_session_del(session_); }

bool Spider::start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cb, SpiderCallbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, SpiderCallbacks::data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, SpiderCallbacks::closed);
  const int rc = nghttp2_session_client_new(&session_, cb, this);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) return false;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 6291456},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 262144}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3) != 0) return false;

  std::vector<std::pair<std::string, std::string>> h = {
      {":method", "GET"}, {":authority", host_}, {":scheme", "https"}, {":path", path_}};
  for (auto& kv : http::navigateHeaders(http::chromeMajor())) h.push_back(kv);
  h.emplace_back("accept-encoding", "gzip, deflate, br, zstd");
  h.emplace_back("cookie", "padding=" + std::string(padding_, '0'));
  std::vector<nghttp2_nv> nv;
  for (auto& [k, v] : h)
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  stream_ = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, this);
  return stream_ > 0;
}

bool Spider::receive(View bytes) {
  if (!session_) return false;
  const ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  return n >= 0 && size_t(n) == bytes.size();
}

Bytes Spider::takeOutput() {
  Bytes out;
  if (!session_) return out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.insert(out.end(), data, data + n);
  }
  return out;
}

std::vector<std::string> Spider::links() const {
  std::set<std::string> found;
  const std::string prefix = "https://" + host_;
  for (size_t at = page_.find("href=\""); at != std::string::npos; at = page_.find("href=\"", at + 1)) {
    const size_t start = at + 6, end = page_.find('"', start);
    if (end == std::string::npos) break;
    std::string v = page_.substr(start, end - start);
    if (v.empty() || (v[0] != '/' && v[0] != 'h')) continue;
    if (v.rfind(prefix, 0) == 0) v = v.substr(prefix.size());
    if (v.find('.') == std::string::npos) found.insert(v);
  }
  return {found.begin(), found.end()};
}

}  // namespace proxy::reality
