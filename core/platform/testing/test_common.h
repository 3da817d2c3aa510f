#pragma once
// Test helpers every platform has: file contents, waiting for a condition, temporary folders,
// the environment, and a way past the control channel's checks. Each backend's test_support.h
// includes this and implements the platform-specific ones.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::testing {

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Polls cond every 50 ms for at most limit: the kernel and other processes settle in their own time.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond);
// s without its trailing line feeds and blanks, as a command's one-line output is used.
std::string trimmed(std::string s);

unsigned long currentProcessId();
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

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

// A control channel address of the test's own: the socket "q.sock" in dir on Linux; on
// Windows, whose pipes live in no folder, a pipe name made unique by dir's name.
std::string channelIn(const TempDir& dir);

// A connection to the channel that skips the client's checks, for bytes no client would send.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Null when nobody serves the channel.
  static std::unique_ptr<RawConn> open(const std::string& channel);
  // All of data, or as much as the peer takes before it stops taking (dropping a client
  // halfway is what some cases test).
  virtual void send(const std::string& data) = 0;
  // Sends nothing more. A pipe cannot stop sending and go on reading: on Windows this closes
  // the connection, and readToEnd then reads nothing.
  virtual void finishSending() = 0;
  // Everything the peer sends until it closes; "<no close>" appended when limit passes first.
  virtual std::string readToEnd(std::chrono::milliseconds limit) = 0;
};

// Leaves at channel what a server killed while serving leaves behind: a socket file nobody
// listens on (Linux); nothing on Windows, where a pipe ends with its last server. Whether it could.
bool leaveStaleChannel(const std::string& channel);

// Holds something else at the channel's address, so no listener can be created there: a plain
// file (Linux), the pipe of another server (Windows).
class ChannelBlocker {
 public:
  virtual ~ChannelBlocker() = default;
  static std::unique_ptr<ChannelBlocker> at(const std::string& channel);
  // Whether it is still there as it was made.
  virtual bool intact() = 0;
};

// Whether nobody but the system (and on Windows the administrators) may enter folder.
bool isPrivateFolder(const std::string& folder);

}  // namespace platform::testing
