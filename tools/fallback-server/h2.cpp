#include "h2.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "vless.h"

namespace fallback_server {
namespace {

constexpr size_t kFaultAfter = 1 << 20;   // downlink bytes before a test fault strikes
constexpr size_t kDownHeld = 256 * 1024;  // a target is read while its stream holds less

struct Req {
  int32_t id = 0;
  std::string path, method;
  Bytes up, down;
  bool upDone = false, downDone = false, parsed = false, upShut = false, faulted = false;
  int target = -1;                // command 1
  std::unique_ptr<UdpRelay> udp;  // command 2 or 3
  uint16_t port = 0;
  size_t sentDown = 0;
  ~Req() {
    if (target >= 0) close(target);
  }
};

class Server {
 public:
  Server(Channel& ch, const Options& o) : ch_(ch), o_(o) {}
  ~Server() {
    if (session_) nghttp2_session_del(session_);
  }

  void run(Bytes& plain) {
    if (!start()) return;
    logLine(o_, "xhttp connection");
    bool ended = false;
    if (nghttp2_session_mem_recv(session_, plain.data(), plain.size()) < 0) return logLine(o_, "closed: http/2 preface");
    while (step() && !drop_ && !silent_ && !ended && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      std::vector<pollfd> p = {{ch_.fd, POLLIN, 0}};
      std::vector<int32_t> watched;  // by stream, since reading the client may close some
      for (auto& [id, r] : reqs_) {
        const int fd = r->target >= 0 ? r->target : r->udp ? r->udp->fd() : -1;
        if (fd < 0 || r->downDone || r->faulted || r->down.size() >= kDownHeld) continue;
        p.push_back({fd, POLLIN, 0});
        watched.push_back(id);
      }
      if (!ch_.buffered() && poll(p.data(), p.size(), o_.xhttp_idle_secs * 1000) <= 0) {
        logLine(o_, "closed: xhttp idle");
        break;
      }
      if (ch_.buffered() || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        Bytes content;
        if (!ch_.receive(content, ended)) {
          logLine(o_, "closed: client gone");
          break;
        }
        if (!content.empty()) {
          const ssize_t rc = nghttp2_session_mem_recv(session_, content.data(), content.size());
          if (rc < 0) {
            logLine(o_, std::string("closed: http/2 ") + nghttp2_strerror(int(rc)));
            break;
          }
        }
      }
      for (size_t i = 0; i < watched.size(); ++i) {
        auto it = reqs_.find(watched[i]);
        if (it != reqs_.end() && (p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) fromTarget(*it->second);
      }
    }
    if (silent_) return holdSilent();
    logLine(o_, drop_ ? "xhttp dropped" : "xhttp connection end");
  }

 private:
  // A connection a middlebox dropped without a reset: nothing is read or written any more,
  // and the socket stays open until the client closes it (or for the idle time).
  void holdSilent() {
    logLine(o_, "xhttp silent");
    pollfd p{ch_.fd, POLLRDHUP, 0};
    const int n = poll(&p, 1, o_.xhttp_idle_secs * 1000);
    logLine(o_, n > 0 ? "xhttp silent: client gone" : "closed: xhttp idle");
  }

  static Req* req(nghttp2_session* s, int32_t id) { return static_cast<Req*>(nghttp2_session_get_stream_user_data(s, id)); }
  static Server& self(void* u) { return *static_cast<Server*>(u); }

  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
      if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto r = std::make_unique<Req>();
      r->id = f->hd.stream_id;
      nghttp2_session_set_stream_user_data(s, r->id, r.get());
      self(u).reqs_[r->id] = std::move(r);
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl, uint8_t,
               void* u) {
          Req* r = req(s, f->hd.stream_id);
          if (!r) return 0;
          const std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":path") r->path = value;
          if (name == ":method") r->method = value;
          if (name == "referer") logLine(self(u).o_, "xhttp referer " + value);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) logLine(self(u).o_, "xhttp ping");
      Req* r = req(s, f->hd.stream_id);
      if (!r) return 0;
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) self(u).respond(*r);
      if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        r->upDone = true;
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session* s, uint8_t, int32_t id, const uint8_t* d, size_t len, void*) {
          if (Req* r = req(s, id)) r->up.insert(r->up.end(), d, d + len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session* s, int32_t id, uint32_t, void* u) {
      nghttp2_session_set_stream_user_data(s, id, nullptr);
      self(u).reqs_.erase(id);  // its target closes with it
      return 0;
    });
    const int rc = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return false;
    // Windows as wide as a Go server's upload buffers, so an upload is not one round trip per
    // 64 KiB.
    std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
    if (o_.xhttp_max_streams) settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o_.xhttp_max_streams});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, (16 << 20) - 65535);
    return true;
  }

  void respond(Req& r) {
    logLine(o_, "xhttp " + r.method + " " + r.path);
    const bool ok = r.method == "POST" && r.path.rfind(o_.xhttp_path, 0) == 0;
    static const char* status200 = "200";
    static const char* status404 = "404";
    const nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)(ok ? status200 : status404), 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider p{};
    p.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                         void*) -> ssize_t {
      Req* q = req(s, id);
      if (!q) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      if (q->down.empty()) {
        if (q->downDone) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        }
        return NGHTTP2_ERR_DEFERRED;
      }
      const size_t n = std::min(len, q->down.size());
      std::copy(q->down.begin(), q->down.begin() + long(n), buf);
      q->down.erase(q->down.begin(), q->down.begin() + long(n));
      q->sentDown += n;
      return ssize_t(n);
    };
    if (!ok) r.downDone = r.faulted = true;  // refused: its body is not read as VLESS
    nghttp2_submit_response(session_, r.id, nv, 1, &p);
  }

  void reset(Req& r, const std::string& why) {
    logLine(o_, "xhttp reset: " + why);
    r.faulted = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, r.id, NGHTTP2_INTERNAL_ERROR);
  }

  // The VLESS request at the front of the body, then its target.
  void open(Req& r) {
    Request q;
    const int parsed = parseRequest(r.up, q);
    if (parsed == 0) return;
    r.parsed = true;
    if (parsed < 0) return reset(r, "bad request");
    if (!std::equal(o_.user_id.begin(), o_.user_id.end(), q.user.begin()) || r.up[0] != 0) return reset(r, "unknown user");
    r.up.erase(r.up.begin(), r.up.begin() + long(q.length));
    for (const auto& [name, addr] : o_.hosts)
      if (name == q.host) q.host = addr;
    r.port = q.port;
    if (r.port && r.port == o_.xhttp_silent_port) {
      silent_ = true;
      return;
    }
    if (q.command == 1) {
      r.target = connectTo(q.host, q.port);
      if (r.target < 0) return reset(r, "cannot reach " + q.host);
      logLine(o_, "xhttp tcp " + q.host + ":" + std::to_string(q.port));
    } else if (q.command == 2) {
      r.udp = UdpRelay::framed(q.host, q.port);
      if (!r.udp) return reset(r, "cannot reach " + q.host);
      logLine(o_, "xhttp udp " + q.host + ":" + std::to_string(q.port));
    } else {
      r.udp = UdpRelay::xudp();
      logLine(o_, "xhttp xudp");
    }
    r.down.insert(r.down.begin(), {0, 0});
    nghttp2_session_resume_data(session_, r.id);
  }

  void fromTarget(Req& r) {
    if (r.target >= 0) {
      uint8_t buf[16384];
      const ssize_t n = recv(r.target, buf, sizeof buf, 0);
      if (n <= 0) r.downDone = true;
      else r.down.insert(r.down.end(), buf, buf + n);
    } else {
      Bytes framed;
      while (r.down.size() < kDownHeld && r.udp->receive(framed)) r.down.insert(r.down.end(), framed.begin(), framed.end());
    }
    nghttp2_session_resume_data(session_, r.id);
  }

  // Every stream moved on as far as it goes, then the frames out; false when the client broke.
  bool step() {
    for (auto& [id, rp] : reqs_) {
      Req& r = *rp;
      if (r.faulted) continue;
      if (!r.parsed) open(r);
      if (!r.parsed || r.faulted) continue;
      if (!r.up.empty()) {
        if (r.target >= 0 && !sendAll(r.target, r.up)) reset(r, "target gone");
        else if (r.udp) r.udp->feed(r.up);
        r.up.clear();
      }
      if (r.upDone && !r.upShut) {
        r.upShut = true;
        if (r.target >= 0) shutdown(r.target, SHUT_WR);
        else r.downDone = true;  // a UDP stream ends with its uplink
        nghttp2_session_resume_data(session_, r.id);
      }
      if (r.sentDown >= kFaultAfter && r.port && r.port == o_.xhttp_reset_port) reset(r, "port " + std::to_string(r.port));
      if (r.sentDown >= kFaultAfter && r.port && r.port == o_.xhttp_drop_port) drop_ = true;
    }
    if (drop_ || silent_) return true;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!ch_.send(View(data, size_t(n)))) return false;
    }
  }

  Channel& ch_;
  const Options& o_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Req>> reqs_;
  bool drop_ = false, silent_ = false;
};

}  // namespace

void serveHttp2(Channel& ch, Bytes& plain, const Options& o) { Server(ch, o).run(plain); }

}  // namespace fallback_server
