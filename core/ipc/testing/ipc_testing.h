#pragma once
// Requests as the tests write them.
#include <string>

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

}  // namespace ipc::testing
