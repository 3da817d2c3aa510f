#pragma once
// The control channel: one JSON request line and one JSON response line per connection.
// Compiled into both the service (Serve) and the bridge library (Call).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/local_channel.h"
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


// --- server half and the owner check ---

using Conn = platform::LocalConn;
using Listener = platform::LocalListener;
using Handler = std::function<Resp(Req)>;

// Size limit of one request line, its line feed included.
inline constexpr size_t kMaxRequest = 1048576;
// One deadline for a whole exchange on the server side.
inline constexpr std::chrono::seconds kServeDeadline{60};
// A client writes its request as soon as it is connected; one that says nothing for this
// long is not a client and gives its connection back.
inline constexpr std::chrono::seconds kFirstByteDeadline{2};

// Creates the channel at channelPath() for the service.
quarlo::Result<std::unique_ptr<Listener>> Listen();

// Serves one accepted connection: one request line in, the handler's answer out. Malformed,
// oversized, unterminated or late requests, and handlers that throw, get no answer.
void Serve(Conn& conn, const Handler& handler);

// An error unless the process serving the channel runs with system rights.
quarlo::Error serverIsSystem(Conn& conn);

// The wire form of the records (one JSON object, empty members left out, no line feed).
std::string encodeReq(const Req& req);
std::string encodeResp(const Resp& resp);
quarlo::Result<Req> decodeReq(const std::string& line);
quarlo::Result<Resp> decodeResp(const std::string& line);

}  // namespace ipc
