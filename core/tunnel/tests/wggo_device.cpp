/*
 * Runs wireguard-go as a child process and drives it over its Unix control socket. The maker's
 * adapter step forks the process and waits until both the socket and the network interface exist;
 * the device step then takes over that adapter, and each set or get becomes one socket exchange on
 * a fresh connection. The interface name ties the parts together, since the socket path is built
 * from it, and the child's pid decides whether there is still a process to end.
 */
#include "wggo_device.h"

#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tunnel::testing {
namespace {

std::string socketPath(const std::string& name) { return "/var/run/wireguard/" + name + ".sock"; }

class WgGoAdapter : public wg::Adapter {
 public:
  WgGoAdapter(std::string name, int mtu, pid_t pid) : name_(std::move(name)), mtu_(mtu), pid_(pid) {}
  ~WgGoAdapter() override { stop(); }
  std::string name() const override { return name_; }
  // if_nametoindex gives 0 while the interface does not exist, which is what the maker's wait loop
  // tests for.
  int index() const override { return static_cast<int>(if_nametoindex(name_.c_str())); }
  int mtu() const override { return mtu_; }
  void stop() {
    // close and both destructors lead here, so later calls must do nothing. Without this check, a
    // pid of 0 would signal the caller's whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    ::unlink(socketPath(name_).c_str());
  }

 private:
  std::string name_;
  int mtu_;
  pid_t pid_;
};

class WgGoDevice : public wg::Device {
 public:
  explicit WgGoDevice(std::unique_ptr<WgGoAdapter> a) : adapter_(std::move(a)) {}
  ~WgGoDevice() override { close(); }
  quarlo::Error set(std::string_view text) override {
    // The last newline makes the blank line that ends a request, so the text must end its own last
    // line: "a=b\n" is sent as "set=1\na=b\n\n".
    auto r = uapiExchange(adapter_->name(), "set=1\n" + std::string(text) + "\n");
    return r.error;
  }
  quarlo::Result<std::string> get() override { return uapiExchange(adapter_->name(), "get=1\n\n"); }
  quarlo::Error up() override {
    std::string cmd = "ip link set " + adapter_->name() + " up";
    if (std::system(cmd.c_str()) != 0) return quarlo::Error("ip link set up failed");
    return {};
  }
  void close() override { adapter_->stop(); }

 private:
  std::unique_ptr<WgGoAdapter> adapter_;
};

}  // namespace

quarlo::Result<std::string> uapiExchange(const std::string& name, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = socketPath(name);
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return quarlo::Error("uapi: no socket " + path);
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  // A stream may deliver the reply in pieces, so reading goes on until the blank line that ends
  // it. If the peer closes early, the search for errno below decides.
  while (reply.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto pos = reply.find("errno=");
  if (pos == std::string::npos) return quarlo::Error("uapi: no answer");
  // For "public_key=aa\nerrno=0\n\n" this skips the 6 characters of "errno=" and takes "0"; the
  // caller then gets "public_key=aa\n".
  std::string errnoText = reply.substr(pos + 6, reply.find('\n', pos) - pos - 6);
  if (errnoText != "0") return quarlo::Error("uapi: errno " + errnoText);
  return reply.substr(0, pos);
}

DeviceMaker wireguardGoDevice() {
  DeviceMaker m;
  m.adapter = [](const std::string& name, int mtu) -> quarlo::Result<std::unique_ptr<wg::Adapter>> {
    ::unlink(socketPath(name).c_str());
    // The child runs with -f, in the foreground, so the pid from fork is that of the process to
    // stop later.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("wireguard-go", "wireguard-go", "-f", name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return quarlo::Error("fork failed");
    // Built before the wait, so that each error return below destroys it and thereby ends the
    // child.
    auto adapter = std::make_unique<WgGoAdapter>(name, mtu, pid);
    // Waits up to about 250 * 20 ms = 5 s.
    for (int i = 0; i < 250; ++i) {
      if (::access(socketPath(name).c_str(), F_OK) == 0 && adapter->index() > 0) {
        std::string cmd = "ip link set " + name + " mtu " + std::to_string(mtu);
        if (std::system(cmd.c_str()) != 0) return quarlo::Error("mtu");
        return std::unique_ptr<wg::Adapter>(std::move(adapter));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return quarlo::Error("wireguard-go did not start");
  };
  m.device = [](std::unique_ptr<wg::Adapter> a, wg::Logger) -> quarlo::Result<std::unique_ptr<wg::Device>> {
    auto* raw = dynamic_cast<WgGoAdapter*>(a.get());
    if (!raw) return quarlo::Error("not a wireguard-go adapter");
    // Released only after the cast has succeeded; until then a still owns the adapter and frees it
    // on the error return.
    a.release();
    return std::unique_ptr<wg::Device>(std::make_unique<WgGoDevice>(std::unique_ptr<WgGoAdapter>(raw)));
  };
  return m;
}

}  // namespace tunnel::testing
