// The data folder on Linux: mode 0700, root's; files written through fsync and rename.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/state_files.h"

namespace platform {
namespace {

// The code goes both into the text and into the error itself. Callers build the error before any
// cleanup call, since close and unlink may overwrite errno.
quarlo::Error sysError(const std::string& what, int err) {
  return quarlo::Error("папка данных: " + what + ": " + strerror(err), err);
}

// "/var/lib/quarlo" gives "/var/lib", "/var" gives "/", and a bare name gives ".".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new folder's entry lives in its parent: flushed, so a power cut cannot lose the folder
// (and with it a state file written into it a moment later).
void syncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

quarlo::Error makeDirs(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // the umask must not widen or narrow what we asked for
    syncFolder(parentOf(dir));
    return {};
  }
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return sysError(dir, errno);
  std::string parent = parentOf(dir);
  if (parent == dir) return sysError(dir, ENOENT);
  if (quarlo::Error e = makeDirs(parent, 0755)) return e;
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);
    syncFolder(parentOf(dir));
    return {};
  }
  if (errno == EEXIST) {
    ::chmod(dir.c_str(), mode);
    return {};
  }
  return sysError(dir, errno);
}

}  // namespace

std::string defaultStateFolder() { return "/var/lib/quarlo"; }

std::optional<std::string> managerStateFolder() {
  const char* dir = std::getenv("STATE_DIRECTORY");
  if (!dir || !*dir) return std::nullopt;
  // systemd may hand over several folders separated by colons; the first is ours.
  std::string first(dir);
  return first.substr(0, first.find(':'));
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

quarlo::Error removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec ? sysError(dir, ec.value()) : quarlo::Error();
}

quarlo::Error ensurePrivateFolder(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? quarlo::Error() : sysError(dir, ENOTDIR);
  return makeDirs(dir, 0700);
}

quarlo::Error replaceFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError(tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      quarlo::Error e = sysError(tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) {
    quarlo::Error e = sysError(tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    quarlo::Error e = sysError(path, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself survives a power cut only once the folder is flushed too.
  syncFolder(parentOf(path));
  return {};
}

}  // namespace platform
