// quarlo-fallback-server: the test server of the fallback channel (REALITY with a cover site,
// VLESS behind it). For tests only; it listens where it is told and logs each decision.
//   quarlo-fallback-server --listen ADDR:PORT --key PRIVATE_B64URL --short-id HEX
//       --server-name NAME --cover ADDR:PORT --user UUID [--suite 1301|1302|1303]
//       [--group x25519|hybrid] [--certificate plain|brotli] [--xhttp-path /PATH/]
//       [--xhttp-max-streams N] [--xhttp-idle-secs S] [--xhttp-reset-port PORT]
//       [--xhttp-drop-port PORT] [--xhttp-silent-port PORT] [--resolve NAME=ADDRESS]... [--log FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "session.h"
#include "vless.h"

namespace {

using namespace fallback_server;

bool splitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  port = uint16_t(std::stoi(s.substr(colon + 1)));
  return true;
}

bool base64url(const std::string& s, Bytes& out) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint32_t acc = 0;
  int bits = 0;
  out.clear();
  for (char ch : s) {
    const auto v = abc.find(ch);
    if (v == std::string::npos) return false;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr, "quarlo-fallback-server: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  std::string listen_host;
  uint16_t listen_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") {
      if (!splitHostPort(v, listen_host, listen_port)) return usage("bad --listen");
    } else if (k == "--key") {
      if (!base64url(v, o.keys.private_key) || o.keys.private_key.size() != 32) return usage("bad --key");
    } else if (k == "--short-id") {
      std::array<uint8_t, 8> sid{};
      for (size_t j = 0; j + 1 < v.size() && j / 2 < 8; j += 2) sid[j / 2] = uint8_t(std::stoi(v.substr(j, 2), nullptr, 16));
      o.keys.short_ids.push_back(sid);
    } else if (k == "--server-name") {
      o.keys.server_names.push_back(v);
    } else if (k == "--cover") {
      if (!splitHostPort(v, o.cover_host, o.cover_port)) return usage("bad --cover");
    } else if (k == "--user") {
      if (!userId(v, o.user_id)) return usage("bad --user");
    } else if (k == "--suite") {
      o.suite = uint16_t(std::stoi(v, nullptr, 16));
    } else if (k == "--group") {
      o.hybrid = v != "x25519";
    } else if (k == "--certificate") {
      if (v != "plain" && v != "brotli") return usage("bad --certificate");
      o.compression = v == "brotli" ? proxy::testing::Compression::brotli : proxy::testing::Compression::none;
    } else if (k == "--xhttp-path") {
      o.xhttp_path = v;
    } else if (k == "--xhttp-max-streams") {
      o.xhttp_max_streams = uint32_t(std::stoul(v));
    } else if (k == "--xhttp-idle-secs") {
      o.xhttp_idle_secs = std::stoi(v);
    } else if (k == "--xhttp-reset-port") {
      o.xhttp_reset_port = uint16_t(std::stoul(v));
    } else if (k == "--xhttp-drop-port") {
      o.xhttp_drop_port = uint16_t(std::stoul(v));
    } else if (k == "--xhttp-silent-port") {
      o.xhttp_silent_port = uint16_t(std::stoul(v));
    } else if (k == "--resolve") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return usage("bad --resolve");
      o.hosts.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (k == "--log") {
      o.log_path = v;
    } else {
      return usage(("unknown option " + k).c_str());
    }
  }
  if (o.keys.private_key.empty() || o.user_id.size() != 16 || !listen_port) return usage("--listen, --key and --user are needed");

  const int s = socket(listen_host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (listen_host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(listen_port);
    inet_pton(AF_INET6, listen_host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(listen_port);
    inet_pton(AF_INET, listen_host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 128) != 0) {
    std::perror("quarlo-fallback-server: listen");
    return 1;
  }
  logLine(o, "listening");
  for (;;) {
    const int fd = accept(s, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, &o] { serve(fd, o); }).detach();
  }
}
