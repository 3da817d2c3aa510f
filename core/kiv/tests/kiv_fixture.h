#pragma once
// What the bridge library's tests stand on: the library loaded with dlopen, temporary folders,
// the real service as a child process, a scripted service that speaks the real protocol, and a
// squatter that holds the channel as an ordinary user.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "kiv_exports.h"
#include "test_support.h"

namespace kivtest {

// The library loaded with dlopen; a missing export fails the load.
struct Kiv : KivExports {
  explicit Kiv(const std::string& path);
  ~Kiv();
  Kiv(const Kiv&) = delete;
  Kiv& operator=(const Kiv&) = delete;

  void* handle = nullptr;
};

using platform::testing::TempDir;

// quarlo-service run, with the channel and data folder of the test; points the library at it.
class RealService {
 public:
  RealService(const std::string& binary, const std::string& socket, const std::string& stateDir);
  ~RealService();
  bool answering() const { return answering_; }

 private:
  pid_t pid_ = -1;
  bool answering_ = false;
};

// Serves the channel at a path with answers set by the test, and keeps every raw request line.
class ScriptedService {
 public:
  explicit ScriptedService(const std::string& socket);
  ~ScriptedService();
  void answer(const std::string& cmd, ipc::Resp resp);
  // Takes requests but answers none: each connection stays open until the client gives up.
  void mute(bool on);
  std::vector<std::string> requests();

 private:
  void serve(std::unique_ptr<platform::LocalConn> conn);
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::map<std::string, ipc::Resp> answers_;
  bool mute_ = false;
  std::vector<std::string> requests_;
};

// A socket at path held by a process running as nobody; counts the bytes it was sent.
class Squatter {
 public:
  Squatter(const std::string& dir, const std::string& socket);
  ~Squatter();
  long bytesReceived() const;

 private:
  pid_t pid_ = -1;
  std::string countFile_;
};

// Points the library at the channel (the library reads it on every call).
void useChannel(const std::string& socket);

}  // namespace kivtest
