#pragma once
// Our fallback test server (quarlo-fallback-server) run in a namespace, shaped like
// V2rayServer: one REALITY listener per port, with FallbackNet's record (server key, short ID
// "ab12", name "fb.test") as its defaults. Its log has one line per decision.
#include <string>
#include <vector>

#include "netns.h"

namespace fallback_server::testing {

// The private half of the protocol notes' server key (FallbackNet's "pub").
inline constexpr const char* kServerKey = "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os";

struct ServerSettings {
  std::string serverName = "fb.test";
  std::string shortId = "ab12";
  std::string cover = "127.0.0.1:9";  // where refused clients are relayed
  std::string user = "27848739-7e62-4138-9fd3-098a63964b6b";
  std::vector<std::string> extra;    // further options, as the program takes them
};

class FallbackServer {
 public:
  FallbackServer(const platform::testing::Netns& ns, std::string dir, std::string listen, std::vector<int> ports);
  ~FallbackServer();
  FallbackServer(const FallbackServer&) = delete;
  FallbackServer& operator=(const FallbackServer&) = delete;

  // Starts one server per port and waits until each listens; false (with its log on stderr)
  // otherwise. Again after stop() with the same settings.
  bool start(const ServerSettings& settings);
  bool start() { return start(settings_); }
  void stop();
  bool running() const { return !pids_.empty(); }
  // Every line logged so far, all ports together.
  std::string log() const;

 private:
  const platform::testing::Netns& ns_;
  std::string dir_, listen_;
  std::vector<int> ports_;
  ServerSettings settings_;
  std::vector<int> pids_;
};

// The program's path, built beside the tests.
std::string serverProgram();

}  // namespace fallback_server::testing
