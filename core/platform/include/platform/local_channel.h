#pragma once
// The local control channel between the bridge library and the service: a stream connection
// that only processes on this machine can open. Linux: a Unix socket; Windows: a named pipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quarlo/error.h"

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// Who opened a connection, as the platform's kernel reports it (never what the peer says).
struct PeerAccount {
  std::string id;       // the account connections are counted per; empty when not known
  bool system = false;  // the machine's own system account, which no limit applies to
};

// Error code for "nobody serves the channel" (no socket, or a socket nobody listens on).
inline constexpr int kChannelMissing = 2;

class LocalConn {
 public:
  virtual ~LocalConn() = default;
  // Some bytes (at most n); 0 means the peer closed. The deadline ends the wait with an error.
  virtual quarlo::Result<size_t> readSome(char* buf, size_t n, Deadline deadline) = 0;
  virtual quarlo::Error writeAll(std::string_view data, Deadline deadline) = 0;
  // Process ID of the peer; 0 when it cannot be learned.
  virtual uint32_t peerPid() = 0;
  // Server side: the account of the process that connected.
  virtual PeerAccount peerAccount() { return {}; }
  // Client side: an error unless the process serving the channel runs with system rights.
  virtual quarlo::Error peerIsSystem() = 0;
  // Ends any wait on this connection from another thread; the peer sees the end of data.
  virtual void shutdown() = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // The next client the channel admits (the system, administrators and users signed in on
  // this machine; others are cut off inside); an error after close() or on a failed accept.
  virtual quarlo::Result<std::unique_ptr<LocalConn>> accept() = 0;
  // Wakes a waiting accept() and makes every later one fail; safe from any thread.
  virtual void close() = 0;
};

// Where the channel lives when nothing overrides it.
std::string defaultChannelPath();

// Serves the channel at path, replacing a stale one left by an earlier run. Fails while
// another server has it, like a second first instance of a pipe.
quarlo::Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& path);

// Opens the channel, waiting for a free slot until the deadline. Fails at once with
// kChannelMissing when nobody serves it.
quarlo::Result<std::unique_ptr<LocalConn>> connectLocal(const std::string& path, Deadline deadline);

}  // namespace platform
