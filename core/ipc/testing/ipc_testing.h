#pragma once
// Requests as the tests write them, and the wait for a service to come up on the channel.
#include <chrono>
#include <string>
#include <thread>

#include "ipc/ipc.h"

namespace ipc::testing {

inline Req request(std::string cmd, std::string conf = "", std::string ports = "", std::string fb = "") {
  Req r;
  r.cmd = std::move(cmd);
  r.conf = std::move(conf);
  r.ports = std::move(ports);
  r.fb = std::move(fb);
  return r;
}

// Whether a service on the channel answers "status", tried up to 200 times 25 ms apart: a
// service that is starting has no socket yet, and each try then fails at once.
inline bool answers() {
  using namespace std::chrono_literals;
  const Req status = request("status");
  for (int i = 0; i < 200; ++i) {
    if (Call(status, 1s).ok()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

}  // namespace ipc::testing
