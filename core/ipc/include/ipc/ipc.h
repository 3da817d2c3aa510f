#pragma once
// The control channel: one JSON request line and one JSON response line per connection.
// Compiled into both the service (Serve) and the bridge library (Call).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "quarlo/error.h"

namespace ipc {

struct Req {
  std::string cmd;
  std::string conf;   // omitted from the JSON when empty
  std::string ports;  // omitted when empty
  std::string fb;     // omitted when empty
  uint32_t pid = 0;   // filled by the server from the peer; never travels in the JSON

  uint32_t PID() const { return pid; }
};

struct Resp {
  std::string error;  // each omitted from the JSON when empty
  std::string stats;
  std::string last;
  std::string upd;
};

// Path of the channel: $QUARLO_PIPE when set, else the platform's fixed place.
std::string channelPath();

// Error code carried by Call when nobody serves the channel ("the service is not running").
inline constexpr int kNotRunning = 2;

// One request, one answer. The timeout covers the connect and the whole exchange.
// On any error the response is empty.
quarlo::Result<Resp> Call(const Req& req, std::chrono::milliseconds timeout);

}  // namespace ipc
