#pragma once
// A devbackend process for tests without Qt: started on a port of its own choosing (or one
// given), optionally inside a network namespace, with its certificate written where clients can
// trust it; its /dev/ interface reached with curl. Stopped when the object goes.
#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace platform::testing {

class DevBackend {
 public:
  // binary: the devbackend program; listen: "127.0.0.1:0" picks a free port; netns: run inside
  // that namespace when not empty.
  DevBackend(const std::string& binary, const std::vector<std::string>& extra = {},
             const std::string& listen = "127.0.0.1:0", const std::string& netns = "");
  ~DevBackend();
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  bool running() const { return port_ > 0; }
  // "ADDRESS:PORT" of the listening address
  std::string host() const { return address_ + ":" + std::to_string(port_); }
  const std::string& certificate() const { return cert_; }  // PEM file
  std::string log() const { return readFile(log_); }

  // A request to this server; the answer's body ("" when it could not be made).
  std::string get(const std::string& path) const;
  std::string post(const std::string& path, const std::string& jsonBody) const;
  // How many requests it saw on path (from /dev/requests).
  int seen(const std::string& path) const;
  void stop();

 private:
  std::string curl(const std::string& args) const;

  TempDir dir_;
  std::string netns_;
  std::string address_;
  std::string log_;
  std::string cert_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace platform::testing
