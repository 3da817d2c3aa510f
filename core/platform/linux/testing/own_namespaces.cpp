#include "own_namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform::testing {

namespace {

std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::string enterOwnNamespaces(const std::string& resolvConf) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
  // From here on no mount made in here reaches the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return failed("mount --make-rslave /");
  if (!loopbackUp()) return failed("lo up");
  // The file lives on only as the mount: nothing is left on disk once the program ends.
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("quarlo-resolv-" + std::to_string(::getpid()))).string();
  { std::ofstream(file) << resolvConf; }
  const bool bound = ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const std::string why = bound ? "" : failed("bind /etc/resolv.conf");
  ::unlink(file.c_str());
  return why;
}

FakeLogind::FakeLogind() {
  // Where /run/systemd is missing, a private /run gives it a place.
  struct stat st{};
  if (::stat("/run/systemd", &st) != 0 && ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
  std::error_code ec;
  std::filesystem::create_directories("/run/systemd", ec);
  if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) return;
  std::filesystem::create_directories("/run/systemd/users", ec);
  ok_ = !ec;
}

void FakeLogind::signIn(uid_t uid, const std::string& record) const {
  std::ofstream("/run/systemd/users/" + std::to_string(uid)) << record;
}

}  // namespace platform::testing
