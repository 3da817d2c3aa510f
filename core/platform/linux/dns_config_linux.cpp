// DNS while the tunnel runs. With systemd-resolved the servers belong to the tunnel's link
// and it becomes the link for every name ("~."), reverted on restore. Without it the
// resolver file is replaced, and put back as it was on restore.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/dns_config.h"

namespace platform {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvTmp = "/etc/.resolv.conf.quarlo";

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool mountedOver(const char* path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, 0, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

quarlo::Error writeInPlace(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return quarlo::Error(sysError(path));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = quarlo::Error(sysError(path));
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return {};
}

// A new file moved over the old in one step, so readers never see half of it. A bind-mounted
// resolver file (a network namespace entered with "ip netns exec") cannot be renamed over:
// that case says so with EBUSY and the caller rewrites it in place.
quarlo::Error replaceFile(const std::string& text, mode_t mode) {
  ::unlink(kResolvTmp);
  int fd = ::open(kResolvTmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return quarlo::Error(sysError(kResolvTmp));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(kResolvTmp);
    return quarlo::Error(sysError(kResolvTmp));
  }
  if (::rename(kResolvTmp, kResolvConf) != 0) {
    int saved = errno;
    ::unlink(kResolvTmp);
    return quarlo::Error(std::string(kResolvConf) + ": " + std::strerror(saved), saved);
  }
  return {};
}

// A resolver file rewritten in place (bind-mounted over) is truncated before it is written: a
// service killed in between would leave it empty, its original lost. So the original goes first
// into a file of its own, written the safe way, named after the resolver file's identity (each
// namespace's file is another inode), in /run, which lives exactly as long as such a mount.
constexpr const char* kSavedDir = "/run/quarlo-dns";

std::string savedCopyPath() {
  struct stat st {};
  if (::stat(kResolvConf, &st) != 0) return {};
  return std::string(kSavedDir) + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

quarlo::Error saveCopy(const std::string& path, const std::string& text) {
  if (::mkdir(kSavedDir, 0700) != 0 && errno != EEXIST) return quarlo::Error(sysError(kSavedDir));
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return quarlo::Error(sysError(tmp));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = quarlo::Error(sysError(path));
    ::unlink(tmp.c_str());
    return e;
  }
  int dfd = ::open(kSavedDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The folder goes with its last copy: nothing of the service stays in /run.
void dropCopy(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(kSavedDir);
}

// Our file carries the earlier one as comments, so a service that was killed while its tunnel
// ran finds the real original at its next start instead of taking its own file for it.
constexpr const char* kHeader = "# written by the quarlo service while its tunnel runs; the earlier file follows\n";
constexpr const char* kSavedLine = "#quarlo-saved ";
constexpr const char* kSavedLink = "#quarlo-saved-link ";
constexpr const char* kSavedNone = "#quarlo-saved-none\n";

class ResolvConfFile : public DnsConfig {
 public:
  quarlo::Error set(int, const std::vector<IpAddress>& servers) override {
    if (saved_) restore();
    struct stat st {};
    existed_ = ::lstat(kResolvConf, &st) == 0;
    if (!existed_ && errno != ENOENT) return quarlo::Error(sysError(kResolvConf));
    wasLink_ = existed_ && S_ISLNK(st.st_mode);
    linkTarget_.clear();
    if (wasLink_) {
      char target[4096];
      ssize_t n = ::readlink(kResolvConf, target, sizeof target - 1);
      if (n < 0) return quarlo::Error(sysError(kResolvConf));
      linkTarget_.assign(target, static_cast<size_t>(n));
    }
    original_.clear();
    if (existed_ && !readFile(kResolvConf, original_) && !wasLink_)
      return quarlo::Error(sysError(kResolvConf));
    mode_ = existed_ && !wasLink_ ? (st.st_mode & 07777) : 0644;
    if (original_.rfind(kHeader, 0) == 0) recoverSaved();

    std::string text = kHeader;
    for (const auto& s : servers) text += "nameserver " + s.text() + "\n";
    if (!existed_) text += kSavedNone;
    if (wasLink_) text += kSavedLink + linkTarget_ + "\n";
    size_t from = 0;
    while (from < original_.size()) {
      size_t nl = original_.find('\n', from);
      if (nl == std::string::npos) nl = original_.size();
      text += kSavedLine + original_.substr(from, nl - from) + "\n";
      from = nl + 1;
    }
    if (auto err = putFile(text)) return err;
    saved_ = true;
    return {};
  }

  // Takes over what an earlier run left and puts the original back; nothing when the file is
  // not ours.
  void restoreLeftover() {
    struct stat st {};
    existed_ = ::lstat(kResolvConf, &st) == 0;
    if (!existed_ || S_ISLNK(st.st_mode) || !readFile(kResolvConf, original_)) return;
    mode_ = st.st_mode & 07777;
    // A copy saved before an in-place write: what the file holds now is ours (whole or cut
    // short) or a cut-short original, so the copy is the original. A file that is neither is
    // someone else's newer one, and the copy is stale.
    const std::string copyPath = savedCopyPath();
    std::string copy;
    if (!copyPath.empty() && readFile(copyPath.c_str(), copy)) {
      const std::string& now = original_;
      const bool oursOrCut = now.empty() || std::string(kHeader).rfind(now.substr(0, std::strlen(kHeader)), 0) == 0 ||
                             copy.rfind(now, 0) == 0;
      if (oursOrCut) {
        original_ = copy;
        wasLink_ = false;
        saved_ = true;
        copyPath_ = copyPath;
        restore();
        return;
      }
      dropCopy(copyPath);
    }
    if (original_.rfind(kHeader, 0) != 0) return;
    wasLink_ = false;
    recoverSaved();
    saved_ = true;
    restore();
  }

  // What a file of ours saved: the resolver file as it was before.
  std::string savedText(const std::string& ours) {
    original_ = ours;
    existed_ = true;
    recoverSaved();
    if (wasLink_) {
      std::string target;
      return readFile(linkTarget_.c_str(), target) ? target : std::string();
    }
    return existed_ ? original_ : std::string();
  }

  void restore() override {
    if (!saved_) return;
    saved_ = false;
    if (wasLink_) {
      ::unlink(kResolvTmp);
      if (::symlink(linkTarget_.c_str(), kResolvTmp) == 0 && ::rename(kResolvTmp, kResolvConf) != 0)
        ::unlink(kResolvTmp);
    } else if (existed_) {
      // The copy goes only once the original is back whole.
      if (!putFile(original_) && !copyPath_.empty()) dropCopy(copyPath_);
      copyPath_.clear();
    } else if (::unlink(kResolvConf) != 0 && errno == EBUSY) {
      writeInPlace(kResolvConf, "");
    }
  }

  ~ResolvConfFile() override { restore(); }

 private:
  // The file is our own from an earlier run: what it saved is the original.
  void recoverSaved() {
    std::string text = original_, saved;
    bool none = false, link = false;
    std::string target;
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(from, nl - from);
      from = nl + 1;
      if (line.rfind(kSavedLine, 0) == 0) {
        saved += line.substr(std::strlen(kSavedLine));
        if (from <= text.size()) saved += "\n";
      } else if (line.rfind(kSavedLink, 0) == 0) {
        link = true;
        target = line.substr(std::strlen(kSavedLink));
      } else if (line + "\n" == kSavedNone) {
        none = true;
      }
    }
    original_ = saved;
    if (link && !target.empty()) {
      wasLink_ = true;
      linkTarget_ = target;
    }
    if (none) existed_ = false;
  }

  // Replaced in one step where it can be; a bind-mounted file is rewritten where it is.
  quarlo::Error putFile(const std::string& text) {
    // A file mounted over (a network namespace's own, as "ip netns exec" binds it) is
    // rewritten in place at once: a temporary file beside it would sit in the /etc that every
    // namespace shares, where services in two namespaces would take each other's.
    if (mountedOver(kResolvConf)) return rewriteInPlace(text);
    auto err = replaceFile(text, mode_);
    if (err && err.code == EBUSY) err = rewriteInPlace(text);
    return err;
  }

  // Our text goes in only once the original is safe elsewhere; the original itself (on restore)
  // goes back over it with the copy still there.
  quarlo::Error rewriteInPlace(const std::string& text) {
    if (text.rfind(kHeader, 0) == 0 && existed_) {
      copyPath_ = savedCopyPath();
      if (copyPath_.empty()) return quarlo::Error(sysError(kResolvConf));
      if (auto err = saveCopy(copyPath_, original_)) return err;
    }
    return writeInPlace(kResolvConf, text);
  }

  bool saved_ = false;
  bool existed_ = false;
  bool wasLink_ = false;
  mode_t mode_ = 0644;
  std::string linkTarget_;
  std::string original_;
  std::string copyPath_;  // the original's copy while our text is in place of it
};

constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";

std::string busError(const char* what, int rc, const sd_bus_error* e) {
  std::string out = std::string("systemd-resolved ") + what + ": ";
  out += e && e->message ? e->message : std::strerror(-rc);
  return out;
}

class ResolvedLink : public DnsConfig {
 public:
  explicit ResolvedLink(sd_bus* bus) : bus_(bus) {}
  ~ResolvedLink() override {
    restore();
    sd_bus_flush_close_unref(bus_);
  }

  quarlo::Error set(int ifindex, const std::vector<IpAddress>& servers) override {
    sd_bus_message* m = nullptr;
    int rc = sd_bus_message_new_method_call(bus_, &m, kResolved, kResolvedPath, kResolvedManager, "SetLinkDNS");
    if (rc >= 0) rc = sd_bus_message_append(m, "i", ifindex);
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "iay");
      if (rc >= 0) rc = sd_bus_message_append(m, "i", s.v4() ? AF_INET : AF_INET6);
      if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', s.bytes.data(), s.v4() ? 4 : 16);
      if (rc >= 0) rc = sd_bus_message_close_container(m);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (rc >= 0) rc = sd_bus_call(bus_, m, 0, &err, nullptr);
    sd_bus_message_unref(m);
    if (rc < 0) {
      auto e = quarlo::Error(busError("SetLinkDNS", rc, &err));
      sd_bus_error_free(&err);
      return e;
    }
    ifindex_ = ifindex;
    // Every name goes to this link, none to the physical ones.
    rc = sd_bus_call_method(bus_, kResolved, kResolvedPath, kResolvedManager, "SetLinkDomains", &err, nullptr,
                            "ia(sb)", ifindex, 1, ".", 1);
    if (rc >= 0)
      sd_bus_call_method(bus_, kResolved, kResolvedPath, kResolvedManager, "SetLinkDefaultRoute", nullptr,
                         nullptr, "ib", ifindex, 1);
    if (rc < 0) {
      auto e = quarlo::Error(busError("SetLinkDomains", rc, &err));
      sd_bus_error_free(&err);
      restore();
      return e;
    }
    return {};
  }

  void restore() override {
    if (ifindex_ == 0) return;
    sd_bus_call_method(bus_, kResolved, kResolvedPath, kResolvedManager, "RevertLink", nullptr, nullptr, "i",
                       ifindex_);
    ifindex_ = 0;
  }

 private:
  sd_bus* bus_;
  int ifindex_ = 0;
};

// systemd-resolved counts only when this resolver file points at its stub and it answers on
// the bus. A namespace with its own resolver file uses that file even when the machine runs
// resolved, whose bus is reachable from there.
sd_bus* resolvedBus() {
  std::string text;
  if (!readFile(kResolvConf, text) || text.find("127.0.0.53") == std::string::npos) return nullptr;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", &err, &reply, "s", kResolved);
  int has = 0;
  if (rc >= 0) rc = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (rc < 0 || !has) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

void restoreLeftoverDns() {
  ResolvConfFile file;
  file.restoreLeftover();
}

std::string systemResolverText() {
  std::string text;
  if (!readFile(kResolvConf, text)) return {};
  if (text.rfind(kHeader, 0) != 0) return text;
  ResolvConfFile file;
  return file.savedText(text);
}

std::unique_ptr<DnsConfig> openDnsConfig() {
  if (sd_bus* bus = resolvedBus()) return std::make_unique<ResolvedLink>(bus);
  return std::make_unique<ResolvConfFile>();
}

}  // namespace platform
