#pragma once
// The HTTPS face of the stand-in: the backend's calls, the release files, the pages a browser
// opens, and the /dev/ control interface through which tests steer it.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "backend.h"
#include "release.h"
#include "tls_identity.h"

namespace devbackend {

// A failure a test ordered for one path: answered instead of the real call.
struct FailureRule {
  int status = 500;
  std::string body;  // sent as is
  std::string contentType = "application/json";
  int stallMs = 0;   // headers first, then the body only after this pause
  int remaining = -1;  // answers left; -1 until cleared
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. a redirect's Location
};

class Server {
 public:
  Server(Backend& backend, Release& release, const TlsIdentity& identity, Backend::Log log);

  // Binds; port 0 picks a free one. Returns the bound port or an error.
  quarlo::Result<int> bind(const std::string& host, int port);
  void run();   // serves until stop()
  void stop();
  bool valid() const { return server_->is_valid(); }

 private:
  void routes();
  void controlRoutes();
  bool applyFailure(const httplib::Request& req, httplib::Response& res);
  static bool carriesBody(const httplib::Request& req);
  // A POST route that answers with the ordered failure, if any, instead.
  httplib::Server::Handler failFirst(httplib::Server::Handler handler);
  void remember(const httplib::Request& req);
  std::string base(const httplib::Request& req) const;

  Backend& backend_;
  Release& release_;
  Backend::Log log_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::string listenHost_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::map<std::string, FailureRule> failures_;
  std::deque<Json> requests_;  // newest last
};

}  // namespace devbackend
