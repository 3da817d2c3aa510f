/*
 * Serves the app's calls, the release files and the browser pages over HTTPS, and lets tests steer
 * the answers through /dev/. The constructor installs the hooks and routes; bind() must then
 * succeed before run(), which blocks until stop(). A request first meets the pre-routing hook,
 * where an ordered failure may answer it, then its route, which hands parsed JSON to Backend and
 * writes the returned Reply, and last the post-routing hook, which records it. Handlers run on
 * several threads, so failures_ and requests_ are touched only under mu_, while the atomic
 * stopping_ cuts stalled answers short.
 */
#include "server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace devbackend {
namespace {

// Cap on requests_: the 201st recorded request pushes out the oldest, so a long run does not keep
// growing.
constexpr size_t kRememberedRequests = 200;

// dump() throws on text that is not valid UTF-8; thrown from a route, that ends in the exception
// handler, which overwrites the status set here with 500.
void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body.dump(), "application/json; charset=utf-8");
}

void badRequest(httplib::Response& res, const std::string& message) {
  send(res, Reply{400, Json{{"error", message}}});
}

// A body that is not a JSON object is refused the way the real backend refuses it.
bool parseObject(const httplib::Request& req, httplib::Response& res, Json& out) {
  // An empty body counts as {}, so calls without parameters may post nothing. When this function
  // returns false the 400 is already in res, and the caller must simply return.
  if (req.body.empty()) {
    out = Json::object();
    return true;
  }
  try {
    out = Json::parse(req.body);
  } catch (const std::exception&) {
    badRequest(res, "Неверный запрос");
    return false;
  }
  // Texts such as [1] or "x" parse without error, but the handlers look members up by key and need
  // an object.
  if (!out.is_object()) {
    badRequest(res, "Неверный запрос");
    return false;
  }
  return true;
}

// A request without the header yields an empty string, which goes to the backend like any other
// session value.
std::string session(const httplib::Request& req) { return req.get_header_value("x-session"); }

// Covers both kinds of quote, so the result fits inside a quoted attribute as well as in element
// text. It does not recognise existing entities: escaping a string twice escapes its ampersands
// again.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only the title is escaped here. The body goes in as markup, so callers must escape whatever they
// take from the request.
void page(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                      "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + body + "</body></html>",
                  "text/html; charset=utf-8");
}

// Works byte by byte, so a UTF-8 letter outside ASCII becomes several escapes. The byte 0x2F, a
// slash, splits into 2 and 15 and gives %2F. The unsigned type matters: a negative char would
// index outside the table and is not a valid argument for isalnum.
std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// backend and release are kept by reference and must outlive the server. Nothing is bound yet;
// valid() tells whether the TLS setup succeeded.
Server::Server(Backend& backend, Release& release, const TlsIdentity& identity, Backend::Log log)
    : backend_(backend), release_(release), log_(std::move(log)) {
  server_ = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
  // Without it the answer's header and body writes meet the client's delayed ACK: 40 ms a call.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(20);
  server_->set_read_timeout(15, 0);
  // The library refuses a body above this size, 4194304 bytes, with 413, so the route is not
  // called.
  server_->set_payload_max_length(4 * 1024 * 1024);
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log_(req.method + " " + req.path + " -> " + std::to_string(res.status));
  });
  // The exception arrives only as a pointer and has to be rethrown to read its message; anything
  // not derived from std::exception stays "unknown". The details go to the log, the client gets a
  // general text.
  server_->set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_("handler failed: " + what);
    send(res, Reply{500, Json{{"error", "Внутренняя ошибка сервера"}}});
  });
  // Calls the backend does not know get its usual error object, so the app shows a message
  // rather than "unreadable". Answers a test ordered (they carry a content type) stay as ordered.
  server_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Only the body is filled in and the status stays, so an unknown call is still a 404. Paths
    // outside /vb/ keep the library's plain answer.
    if (res.body.empty() && !res.has_header("Content-Type") && req.path.rfind("/vb/", 0) == 0) {
      res.set_content(Json{{"error", "Неизвестный запрос"}}.dump(), "application/json; charset=utf-8");
    }
  });
  // A request with a body gets its ordered failure only after the body is read (in its route,
  // or in the catch-all routes below): an unread body would stay in the connection and be
  // taken for the next request on it.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The order of the operands matters: applyFailure uses up one of the rule's answers, so for a
    // request with a body it must not run here and then again in the route. A rule with "times": 1
    // would be spent before the route looked for it.
    return !carriesBody(req) && applyFailure(req, res) ? httplib::Server::HandlerResponse::Handled
                                                       : httplib::Server::HandlerResponse::Unhandled;
  });
  // Recorded after routing: the library reads the body only once routing has begun, and this
  // hook runs before the answer's first byte, so a client that has its answer finds its
  // request in /dev/requests.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) { remember(req); });
  routes();
  controlRoutes();
  // Last, so they match only what no route does: a failure ordered for an unknown path.
  const auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    // The 404 leaves the body empty, which lets the error handler above add its JSON object for
    // paths under /vb/.
    if (!applyFailure(req, res)) res.status = 404;
  };
  server_->Post(".*", unknown);
  server_->Put(".*", unknown);
  server_->Patch(".*", unknown);
  server_->Delete(".*", unknown);
}

// Keep this list in step with the catch-all routes in the constructor: a method named here but
// missing there would get no ordered failure on an unknown path.
bool Server::carriesBody(const httplib::Request& req) {
  // The methods whose body the library reads before it calls their route.
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
}

// Reserves the port without accepting requests; run() does that. The host and port are stored
// because base() builds links from them when the Host header is unusable.
quarlo::Result<int> Server::bind(const std::string& host, int port) {
  listenHost_ = host;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    // The library reports a failed bind as a port that is not positive.
    if (port_ <= 0) return quarlo::Error("cannot bind " + host);
  } else {
    if (!server_->bind_to_port(host, port)) return quarlo::Error("cannot bind " + host + ":" + std::to_string(port));
    port_ = port;
  }
  return port_;
}

void Server::run() { server_->listen_after_bind(); }

void Server::stop() {
  // Set before the server is told to stop: stalled handlers check it about every 20 ms, and run()
  // cannot return until the running handlers have finished.
  stopping_ = true;
  server_->stop();
}

std::string Server::base(const httplib::Request& req) const {
  // Links point back at the address the client used, so they work from a namespace too.
  std::string host = req.get_header_value("Host");
  // A Host with a slash, space, quote or angle bracket could not be the plain authority part of a
  // URL, so the bound address is used instead.
  if (host.empty() || host.find_first_of(" /\\\"'<>") != std::string::npos) {
    host = (listenHost_.find(':') != std::string::npos ? "[" + listenHost_ + "]" : listenHost_) + ":" +
           std::to_string(port_);
  }
  return "https://" + host;
}

void Server::remember(const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) {
    std::string key = k;
    // Header names are case-insensitive, so lowering them gives tests one spelling to look up.
    // Names that repeat end up as one entry holding a single value, and so do repeated query
    // parameters.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[key] = v;
  }
  Json query = Json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  Json entry{{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers},
             {"body", req.body}, {"remote", req.remote_addr}, {"remote_port", req.remote_port}};
  std::lock_guard lock(mu_);
  if (req.path.rfind("/dev/", 0) == 0) return;  // the control interface does not watch itself
  requests_.push_back(std::move(entry));
  // Each call adds at most one entry, so removing one is enough to keep the cap.
  if (requests_.size() > kRememberedRequests) requests_.pop_front();
}

// Returns true when res already holds the ordered failure and the real handler must not run. Each
// such call uses up one answer, so call it at most once per request. Control paths are exempt, so
// a rule cannot lock tests out of /dev/.
bool Server::applyFailure(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/dev/", 0) == 0) return false;
  FailureRule rule;
  {
    std::lock_guard lock(mu_);
    auto it = failures_.find(req.path);
    if (it == failures_.end()) return false;
    // Copied under the lock, because the entry may be erased on the next line or replaced through
    // /dev/fail while this answer is still stalling without the lock.
    rule = it->second;
    // With 2 answers left the first call lowers the count to 1, and the second lowers it to 0 and
    // erases the rule, yet still answers from its copy. A count of -1 fails the first test and so
    // lasts until cleared.
    if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  }
  res.status = rule.status;
  for (const auto& [name, value] : rule.headers) res.set_header(name.c_str(), value);
  if (rule.stallMs <= 0) {
    res.set_content(rule.body, rule.contentType);
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.stallMs);
  res.set_chunked_content_provider(
      rule.contentType, [this, rule, until, sent = false](size_t, httplib::DataSink& sink) mutable {
        // The headers are out by now; the body waits, in short naps so a stop is not held up.
        while (std::chrono::steady_clock::now() < until && !stopping_) {
          // The client has gone; returning false ends the answer instead of sleeping out the rest
          // of the pause.
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Guards against writing the body twice if the provider is called again. A stop during the
        // pause leads here early, so the body is sent at once rather than dropped.
        if (!sent) {
          sent = true;
          sink.write(rule.body.data(), rule.body.size());
        }
        sink.done();
        return true;
      });
  return true;
}

// The failure is tried before the handler, so a call that is ordered to fail leaves the backend's
// state unchanged.
httplib::Server::Handler Server::failFirst(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!applyFailure(req, res)) handler(req, res);
  };
}

void Server::routes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  auto& s = *server_;

  s.Post("/vb/login/start", failFirst([this](Req req, Res res) { send(res, backend_.loginStart(base(req))); }));
  // GET routes need no failFirst: the pre-routing hook has already applied any rule for their
  // path.
  s.Get("/vb/login/check", [this](Req req, Res res) { send(res, backend_.loginCheck(req.get_param_value("nonce"))); });
  s.Get("/vb/login/pow", [this](Req, Res res) { send(res, backend_.loginPow()); });

  // Calls whose body is a JSON object.
  const std::vector<std::pair<std::string, std::function<Reply(Req, const Json&)>>> posts = {
      {"/vb/login/email", [this](Req, const Json& b) { return backend_.loginEmail(b); }},
      {"/vb/login/code", [this](Req, const Json& b) { return backend_.loginCode(b); }},
      {"/vb/login/invite", [this](Req, const Json& b) { return backend_.loginInvite(b); }},
      {"/vb/api/app", [this](Req r, const Json& b) { return backend_.app(session(r), b); }},
      {"/vb/logout", [this](Req r, const Json&) { return backend_.logout(session(r)); }},
      {"/vb/api/probe", [this](Req r, const Json& b) { return backend_.probe(session(r), b); }},
      {"/vb/api/weblink", [this](Req r, const Json& b) { return backend_.weblink(session(r), b, base(r)); }},
      {"/vb/api/label", [this](Req r, const Json& b) { return backend_.label(session(r), b); }},
      {"/vb/api/opts", [this](Req r, const Json& b) { return backend_.opts(session(r), b); }},
      {"/vb/api/direct", [this](Req r, const Json& b) { return backend_.direct(session(r), b); }},
      {"/vb/api/server", [this](Req r, const Json& b) { return backend_.server(session(r), b); }},
      {"/vb/api/support", [this](Req r, const Json& b) { return backend_.support(session(r), b); }},
      {"/vb/api/invite", [this](Req r, const Json&) { return backend_.invite(session(r), base(r)); }},
  };
  for (const auto& [path, call] : posts) {
    // The callable is copied into the route because posts is a local that is gone once routes()
    // returns. An ordered failure comes before parsing, so it answers even when the body is
    // malformed.
    s.Post(path, failFirst([call = call](Req req, Res res) {
      Json body;
      if (parseObject(req, res, body)) send(res, call(req, body));
    }));
  }
  s.Get("/vb/api/me", [this](Req req, Res res) { send(res, backend_.me(session(req))); });
  s.Get("/vb/api/check", [this](Req req, Res res) { send(res, backend_.check(session(req), req.remote_addr)); });

  // The address is passed as a function because it depends on each request's Host header.
  release_.routes(s, [this](Req req) { return base(req); }, stopping_);
  s.Get("/app/", [](Req, Res res) {
    page(res, "Quarlo", "<p>Установите приложение и войдите по коду приглашения.</p>");
  });

  // The web account page, and the sign-in page the QR code leads to.
  s.Get("/lk", [this](Req req, Res res) {
    const std::string tv = req.get_param_value("tv");
    if (!tv.empty()) {
      // The two encodings are nested in this order on purpose: percent-encoding keeps a nonce such
      // as a&b one query value, a%26b, and escaping then fits the whole link into the attribute.
      page(res, "Вход в Quarlo",
           "<p><a href=\"" + htmlEscape(base(req) + "/dev/confirm?nonce=" + percentEncode(tv)) +
               "\">Да, войти</a></p>");
      return;
    }
    page(res, "Личный кабинет", "<p>Раздел открывается по ссылке с #home или #plans.</p>");
  });
  // Stand-in for the messenger bot: the link the app opens leads here.
  s.Get("/dev/bot", [this](Req req, Res res) {
    const std::string nonce = req.get_param_value("start");
    page(res, "Бот Quarlo",
         "<p>Войти в приложение?</p><p><a href=\"" +
             htmlEscape(base(req) + "/dev/confirm?nonce=" + percentEncode(nonce)) + "\">Да, войти</a></p>");
  });
}

void Server::controlRoutes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  auto& s = *server_;

  // Serves both a person following the link and a test calling directly: a successful GET shows a
  // page, while a POST or a refused confirmation gets the backend's JSON.
  auto confirm = [this](Req req, Res res) {
    const Reply r = backend_.confirm(req.get_param_value("nonce"), req.get_param_value("name"));
    if (req.method == "GET" && r.status == 200) {
      page(res, "Вход подтверждён", "<p>Вернитесь в приложение.</p>");
      return;
    }
    send(res, r);
  };
  s.Get("/dev/confirm", confirm);
  s.Post("/dev/confirm", confirm);

  // Control calls share the body parsing but not failFirst, since applyFailure ignores /dev/
  // paths.
  auto withBody = [](std::function<Reply(const Json&)> call) {
    return [call](Req req, Res res) {
      Json body;
      if (parseObject(req, res, body)) send(res, call(body));
    };
  };
  s.Post("/dev/account", withBody([this](const Json& b) { return backend_.controlAccount(b); }));
  s.Post("/dev/peer", withBody([this](const Json& b) { return backend_.controlPeer(b); }));
  s.Get("/dev/state", [this](Req, Res res) { send(res, backend_.controlState()); });

  s.Post("/dev/fail", withBody([this](const Json& b) {
    // Held for the whole handler, which reads and changes failures_. "clear_all" wins over
    // "clear", and both win over a new rule in the same body.
    std::lock_guard lock(mu_);
    if (b.value("clear_all", false)) {
      failures_.clear();
      return Reply{200, Json{{"ok", true}}};
    }
    const std::string path = b.value("path", "");
    // Rules are matched exactly against the request path, which carries no query string.
    if (path.empty() || path[0] != '/') return Reply{400, Json{{"error", "path must begin with /"}}};
    if (b.value("clear", false)) {
      failures_.erase(path);
      return Reply{200, Json{{"ok", true}}};
    }
    FailureRule rule;
    try {
      rule.status = b.value("status", 500);
      if (b.contains("body")) {
        // A JSON string is sent without its quotes, so a test can order a body that is not JSON:
        // "oops" goes out as the four letters. Any other value is sent as its JSON text.
        rule.body = b["body"].is_string() ? b["body"].get<std::string>() : b["body"].dump();
      } else {
        rule.body = Json{{"error", b.value("error", Json("сбой по заказу: " + std::to_string(rule.status)))}}.dump();
      }
      rule.contentType = b.value("content_type", std::string("application/json"));
      rule.stallMs = b.value("stall_ms", 0);
      rule.remaining = b.value("times", -1);
      // Kept in a named variable because items() only refers to its object; looping over a
      // temporary would leave it dangling.
      const Json headers = b.value("headers", Json::object());
      for (const auto& [name, value] : headers.items()) {
        // A value that is not a string throws here, and the catch below turns that into a 400.
        const std::string v = value.get<std::string>();
        // Header text goes out as is: line breaks would let a rule write a second header block.
        if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
          return Reply{400, Json{{"error", "header names and values are one line each"}}};
        }
        rule.headers.emplace_back(name, v);
      }
    } catch (const std::exception& e) {
      return Reply{400, Json{{"error", e.what()}}};
    }
    if (rule.status < 100 || rule.status > 599) return Reply{400, Json{{"error", "status must be 100..599"}}};
    // Zero would fail the "greater than 0" test in applyFailure and so never run out, the opposite
    // of what it says.
    if (rule.remaining == 0) return Reply{400, Json{{"error", "times must be positive"}}};
    // A new rule for the same path replaces the old one together with its remaining count.
    failures_[path] = rule;
    return Reply{200, Json{{"ok", true}}};
  }));

  s.Get("/dev/requests", [this](Req req, Res res) {
    const std::string path = req.get_param_value("path");
    Json list = Json::array();
    std::lock_guard lock(mu_);
    // Oldest first. An empty path parameter selects everything, otherwise the path must match
    // exactly.
    for (const auto& r : requests_)
      if (path.empty() || r["path"] == path) list.push_back(r);
    send(res, Reply{200, Json{{"requests", list}}});
  });
  s.Post("/dev/requests/clear", [this](Req, Res res) {
    std::lock_guard lock(mu_);
    // Forgets the recorded requests only; ordered failures stay in force.
    requests_.clear();
    send(res, Reply{200, Json{{"ok", true}}});
  });
}

}  // namespace devbackend
