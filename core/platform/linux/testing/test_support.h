#pragma once
// Small helpers the test programs share: file contents, command output as one value, folders
// of their own, and a socket opened past the channel's checks.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace platform::testing {

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Polls cond every 50 ms for at most limit: the kernel and other processes settle in their own time.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond);
// s without its trailing line feeds and blanks, as a command's one-line output is used.
std::string trimmed(std::string s);

// A fresh folder "quarlo-<tag>-<pid>-<n>" under the temp directory, removed with everything in
// it, so parallel test programs and fixtures never share one.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A stream connection to the Unix socket at path, without the client's owner check; -1 when
// it cannot connect.
int rawConnect(const std::string& path);
// Leaves a socket file at path that nobody listens on, as a killed server does; whether it could.
bool leaveStaleSocket(const std::string& path);
// Writes all of data, or stops quietly once the peer no longer takes it (dropping a client
// halfway is what some cases test).
void sendAll(int fd, const std::string& data);

}  // namespace platform::testing
