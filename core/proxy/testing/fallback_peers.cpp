/*
 * Sets up the far side of the tests by writing configuration and scripts into a directory and
 * launching outside programs inside network namespaces. The start functions return only once a
 * listening socket shows up in ss or a time limit passes, so a test can connect right after a true
 * result. v2ray is forked directly and its process ID kept, because tests stop it midway; the
 * others are put in the background by a shell and not tracked. Certificates must exist before
 * v2ray starts, since its configuration names their files.
 */
#include "fallback_peers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace proxy::testing {

using platform::testing::eventually;
using platform::testing::readFile;
using platform::testing::sh;

std::string peerTool() { return QUARLO_PROXY_PEER; }

namespace {

// proto completes the ss option: "t" lists TCP sockets, "u" UDP ones. The space after the port in
// the pattern keeps 700 from matching 7000.
bool listening(const platform::testing::Netns& ns, const char* proto, int port) {
  return eventually(std::chrono::seconds(5), [&] {
    return ns.run(std::string("sh -c 'ss -Hln") + proto + " | grep -q \":" + std::to_string(port) + " \"'") == 0;
  });
}

}  // namespace

TestCerts makeCerts(const std::string& dir, const std::string& name) {
  // The kind of entry matters because TLS clients check an address against IP entries and a host
  // name against DNS entries.
  const bool ip = name.find_first_not_of("0123456789.:") == std::string::npos;
  const std::string san = (ip ? "IP:" : "DNS:") + name;
  // Opens a quote that each command closes after the file name, so a directory with spaces stays
  // one shell word.
  const std::string q = "'" + dir + "/";
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=quarlo-test-ca"
     " -keyout " + q + "ca.key' -out " + q + "ca.pem' 2>/dev/null");
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + q +
     "server.key' -out " + q + "server.csr' 2>/dev/null");
  std::ofstream(dir + "/ext") << "subjectAltName=" << san << "\n";
  sh("openssl x509 -req -days 2 -in " + q + "server.csr' -CA " + q + "ca.pem' -CAkey " + q + "ca.key' -CAcreateserial" +
     " -extfile " + q + "ext' -out " + q + "server.pem' 2>/dev/null");
  // The authority is returned as text, ready for a client's configuration, while the server's
  // certificate and key stay files because v2ray loads them by path.
  return {readFile(dir + "/ca.pem"), dir + "/server.pem", dir + "/server.key"};
}

V2rayServer::V2rayServer(const platform::testing::Netns& ns, std::string dir, std::string listen, std::vector<int> ports)
    : ns_(ns), dir_(std::move(dir)), listen_(std::move(listen)), ports_(std::move(ports)) {}

V2rayServer::~V2rayServer() { stop(); }

bool V2rayServer::start(const TestCerts& certs) {
  // Kept so that start() without arguments can bring the server back with the same identity, which
  // clients already trust.
  certs_ = certs;
  std::string inbounds;
  for (int port : ports_) {
    if (!inbounds.empty()) inbounds += ",";
    inbounds += R"({"listen":")" + listen_ + R"(","port":)" + std::to_string(port) +
                R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kTestUser +
                R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls",)"
                R"("tlsSettings":{"certificates":[{"certificateFile":")" + certs_.certFile + R"(","keyFile":")" +
                certs_.keyFile + R"("}]}}})";
  }
  const std::string config = dir_ + "/v2ray.json";
  std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[)" << inbounds
                        << R"(],"outbounds":[{"protocol":"freedom"}]})";
  // ip netns exec replaces itself with v2ray, so the child's process ID is v2ray's own and stop()
  // can signal it directly. If the exec fails, the child leaves with 127 and the wait below
  // notices.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string log = dir_ + "/v2ray.log";
    ::freopen(log.c_str(), "a", stdout);
    ::freopen(log.c_str(), "a", stderr);
    ::execlp("ip", "ip", "netns", "exec", ns_.name().c_str(), "v2ray", "-config", config.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  for (int port : ports_) {
    bool exited = false;
    bool up = eventually(std::chrono::seconds(10), [&] {
      int status;
      // Checking for an early exit on each poll ends the wait at once when v2ray rejects its
      // configuration, instead of using up the ten seconds.
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return exited || ns_.run("sh -c 'ss -Htln | grep -q \":" + std::to_string(port) + " \"'") == 0;
    });
    // That waitpid has already reaped the child. Its number may be reused, so it is forgotten
    // before stop() could signal it.
    if (exited) pid_ = 0;
    up = up && !exited;
    if (!up) {
      std::fprintf(stderr, "v2ray did not listen on %d:\n%s\n", port, readFile(dir_ + "/v2ray.log").c_str());
      stop();
      return false;
    }
  }
  return true;
}

void V2rayServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting after the kill reaps the child, so its sockets are closed before a restart wants the
  // same ports. Clearing pid_ makes a second stop(), such as the destructor's, do nothing.
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

bool startPeerServers(const platform::testing::Netns& ns, int port) {
  const std::string tool = peerTool();
  // The trailing & lets the shell return while the server runs on. Its output is discarded so it
  // does not hold the test's own output open.
  sh("ip netns exec " + ns.name() + " " + tool + " serve " + std::to_string(port) + " >/dev/null 2>&1 &");
  sh("ip netns exec " + ns.name() + " " + tool + " udpserve " + std::to_string(port + 1) + " >/dev/null 2>&1 &");
  return listening(ns, "t", port);
}

bool startNameServer(const platform::testing::Netns& ns, const std::string& dir, const std::string& addr,
                     const std::vector<std::string>& names) {
  std::string cmd = "dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=" +
                    addr + " --user=root --group=root --pid-file --log-facility=" + dir + "/dnsmasq-" + addr + ".log";
  for (const auto& n : names) {
    auto eq = n.find('=');
    cmd += " --address=/" + n.substr(0, eq) + "/" + n.substr(eq + 1);
  }
  sh("ip netns exec " + ns.name() + " " + cmd + " >/dev/null 2>&1 &");
  return listening(ns, "u", 53);
}

bool startCheckHost(const platform::testing::Netns& ns, const std::string& dir, int port, int status) {
  // The script takes port, log path and status as arguments, in that order. It writes the request
  // line before answering, so a client that has its response can already find the line in the log.
  const std::string script = dir + "/check.py";
  std::ofstream(script) << "import http.server,sys\n"
                           "class H(http.server.BaseHTTPRequestHandler):\n"
                           "  def do_GET(self):\n"
                           "    open(sys.argv[2],'a').write(self.requestline+'\\n')\n"
                           "    self.send_response(int(sys.argv[3])); self.end_headers()\n"
                           "  def log_message(self,*a): pass\n"
                           "http.server.ThreadingHTTPServer(('',int(sys.argv[1])),H).serve_forever()\n";
  sh("ip netns exec " + ns.name() + " python3 " + script + " " + std::to_string(port) + " " + dir + "/check.log " +
     std::to_string(status) + " >/dev/null 2>&1 &");
  return listening(ns, "t", port);
}

}  // namespace proxy::testing
