#pragma once
// A running proxy core: a TUN inbound that turns the adapter's packets into TCP connections
// and UDP flows, and a VLESS outbound that carries each of them to the server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ip.h"
#include "proxy/config.h"
#include "quarlo/error.h"

namespace proxy {

using Deadline = std::chrono::steady_clock::time_point;

// Where a proxied connection goes: an address, or a host name the server resolves.
struct Destination {
  platform::IpAddress addr;  // unset when host is a name
  std::string host;
  uint16_t port = 0;
  bool udp = false;

  std::string text() const;
};

// A TCP connection through the outbound, for the core's own callers (the probe). Blocking,
// each call bounded by its deadline.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual quarlo::Error write(const void* data, size_t len, Deadline deadline) = 0;
  // Some bytes, at most cap; 0 when the far end closed.
  virtual quarlo::Result<size_t> read(void* buf, size_t cap, Deadline deadline) = 0;
};

struct Counters {
  uint64_t tcpOpened = 0;   // connections the inbound accepted
  uint64_t tcpActive = 0;
  uint64_t udpActive = 0;   // live UDP flows
  uint64_t dialFailures = 0;
  uint64_t bytesUp = 0;     // payload from the adapter to the server
  uint64_t bytesDown = 0;
  uint64_t buffered = 0;    // payload held inside the core right now, both directions
};

// One live connection or flow as the inbound saw it.
struct ConnectionInfo {
  std::string source;       // address:port on the adapter's side
  Destination destination;  // as sent to the server
  std::string sniffed;      // the HTTP Host or TLS server name, when sniffing found one
};

struct Options {
  // Error lines of the core, when its log settings ask for them.
  std::function<void(const std::string&)> log;
};

class Instance {
 public:
  // Checks the configuration; nothing is opened yet.
  static quarlo::Result<std::unique_ptr<Instance>> create(Config config, Options options = {});
  virtual ~Instance() = default;

  // Creates the adapter and starts moving traffic. The stack under the inbound keeps its
  // state per process, so one instance runs at a time.
  virtual quarlo::Error start() = 0;
  // Stops, closes every connection and removes the adapter; a dialed connection still open
  // fails from then on, also in the middle of a wait. Safe to call twice.
  virtual void close() = 0;

  // A TCP connection to dest through the outbound, made on the calling thread.
  virtual quarlo::Result<std::unique_ptr<Connection>> dial(const Destination& dest, Deadline deadline) = 0;

  virtual Counters counters() const = 0;
  virtual std::vector<ConnectionInfo> connections() const = 0;
};

}  // namespace proxy
