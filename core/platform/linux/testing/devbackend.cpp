/*
 * Runs a server program as a child process and talks to it with curl. The constructor forks it
 * with output sent to a log file, then reads that log until the line naming the port appears; the
 * requests build their URLs from that port. Requests run in the server's own network namespace and
 * trust the certificate it wrote. Stopping clears both the process ID and the port.
 */
#include "devbackend.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "netns.h"

namespace platform::testing {
namespace {

// Single quotes for the shell, so a body or path goes through as written.
std::string quoted(const std::string& s) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped one
  // and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The port of devbackend's "listening on https://HOST:PORT" line; 0 until it appears.
int listeningPort(const std::string& log) {
  const std::string mark = "listening on https://";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return 0;
  // Only a whole line counts: a half-written one could cut the port short.
  const size_t end = log.find_first_of(" \n", at + mark.size());
  if (end == std::string::npos) return 0;
  const std::string address = log.substr(at + mark.size(), end - at - mark.size());
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return 0;
  int port = 0;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    // Testing port before the next digit is added keeps the int from overflowing, however long the
    // run of digits is.
    if (address[i] < '0' || address[i] > '9' || port > 65535) return 0;
    port = port * 10 + (address[i] - '0');
  }
  return port;
}

}  // namespace

DevBackend::DevBackend(const std::string& binary, const std::vector<std::string>& extra, const std::string& listen,
                       const std::string& netns)
    : dir_("devbackend"),
      netns_(netns),
      address_(listen.substr(0, listen.rfind(':'))),
      log_(dir_ / "log"),
      cert_(dir_ / "cert.pem") {
  std::vector<std::string> args;
  if (!netns.empty()) args = {"ip", "netns", "exec", netns};
  args.insert(args.end(), {binary, "--listen", listen, "--cert-out", cert_});
  args.insert(args.end(), extra.begin(), extra.end());
  // These pointers lead into the strings of args, which must not change or go away before the
  // exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies without unwinding must not leave its server running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The first open empties the log and the second appends to it, so both streams share one file.
    // _exit leaves without running the exit handlers copied from the test.
    if (!std::freopen(log_.c_str(), "w", stdout) || !std::freopen(log_.c_str(), "a", stderr)) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The wait also ends when the child has exited; port_ is then still 0 and running() says false.
  eventually(std::chrono::seconds(10), [&] {
    port_ = listeningPort(log());
    return port_ > 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
  });
}

DevBackend::~DevBackend() { stop(); }

// Waits for the process to end, so the destructor lets go of the folder only afterwards. A second
// call finds pid_ at -1 and does nothing.
void DevBackend::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  port_ = 0;
}

// args reach the shell as they are, so callers quote their own parts.
std::string DevBackend::curl(const std::string& args) const {
  const std::string prefix = netns_.empty() ? "" : "ip netns exec " + netns_ + " ";
  return shOut(prefix + "curl -s --max-time 20 --cacert " + quoted(cert_) + " " + args);
}

std::string DevBackend::get(const std::string& path) const { return curl(quoted("https://" + host() + path)); }

std::string DevBackend::post(const std::string& path, const std::string& jsonBody) const {
  return curl("-X POST -H 'content-type: application/json' --data-binary " + quoted(jsonBody) + " " +
              quoted("https://" + host() + path));
}

// Counts the "method" keys in the JSON answer, taking one for each request. A failed query has
// none and also gives 0.
int DevBackend::seen(const std::string& path) const {
  const std::string answer = get("/dev/requests?path=" + path);
  int n = 0;
  for (size_t at = answer.find("\"method\""); at != std::string::npos; at = answer.find("\"method\"", at + 1)) ++n;
  return n;
}

}  // namespace platform::testing
