#pragma once
// The public face of the WireGuard-protocol device. The tunnel module uses only this:
// create on an adapter, set, get, up, close. Everything else in core/wg is private.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarlo/error.h"

namespace wg {

// Where the device reports. Debug lines are chatter; error lines are what a caller may show.
struct Logger {
  std::function<void(const std::string&)> debug;
  std::function<void(const std::string&)> error;
};

// The virtual adapter the device reads and writes IP packets on (a TUN interface on Linux).
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string name() const = 0;
  virtual int index() const = 0;  // the adapter's interface index (the LUID on Windows)
  virtual int mtu() const = 0;
};

struct AdapterOptions {
  // Let the system hand over and take super-packets (TCP segmentation and checksum offload),
  // falling back to one packet at a time where it cannot. Tests turn it off to run the plain path.
  bool offload = true;
};
// Creates the adapter NAME with MTU. Closing the device removes it.
quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu);
quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu, AdapterOptions options);

class Device {
 public:
  virtual ~Device() = default;

  // Applies one configuration-protocol "set" text (key=value lines). On error nothing changes.
  virtual quarlo::Error set(std::string_view text) = 0;
  // The configuration-protocol "get" text (key=value lines, no trailing errno line).
  virtual quarlo::Result<std::string> get() = 0;
  // Starts moving packets.
  virtual quarlo::Error up() = 0;
  // Stops, closes the sockets and removes the adapter. Safe to call twice.
  virtual void close() = 0;
};

// Creates the device on ADAPTER (taking ownership) with the platform's UDP binding.
quarlo::Result<std::unique_ptr<Device>> createDevice(std::unique_ptr<Adapter> adapter, Logger log);

// The time the protocol's timers run on. Tests hand in a clock they move by hand, so the
// timer rules (rekey at 120 s and the like) are exercised without waiting.
class Clock {
 public:
  static constexpr int64_t kNsPerSecond = 1'000'000'000;
  virtual ~Clock() = default;
  virtual int64_t monotonicNs() = 0;  // never goes back
  virtual int64_t wallNs() = 0;       // since the Unix epoch: handshake times and timestamps
};
std::shared_ptr<Clock> systemClock();

struct DeviceOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
  // Serve the configuration protocol on the platform's socket while the device is up (Linux:
  // /var/run/wireguard/NAME.sock), so `wg show NAME` reads it. Best effort: a socket another
  // device holds is left alone and the device runs without one.
  bool configSocket = true;
  // Handshakes are worked on by a thread of their own behind a bounded queue; once that queue
  // fills, the device answers with cookie replies and works only on messages that carry a
  // valid MAC2, a few a second per source. Tests set this to behave so from the start.
  bool demandCookies = false;
  // Send runs of datagrams the kernel cuts and receive runs it joined, falling back to single
  // datagrams where it cannot. Tests turn it off to run the plain path.
  bool offload = true;
  // Threads that seal and open packets beside the readers; 0: one per core beyond the first,
  // at most 4 (more buys little: the readers and the system calls are the other half).
  unsigned cryptoWorkers = 0;
};
quarlo::Result<std::unique_ptr<Device>> createDevice(std::unique_ptr<Adapter> adapter, Logger log,
                                                     DeviceOptions options);

// The configuration protocol over the platform's socket (on Linux /var/run/wireguard/NAME.sock),
// so the standard tools read and set the device. Destroying it stops serving and removes the
// socket. DEVICE must outlive it.
class ConfigServer {
 public:
  virtual ~ConfigServer() = default;
  virtual std::string path() const = 0;
};
quarlo::Result<std::unique_ptr<ConfigServer>> serveConfig(Device& device, const std::string& name);

// One request of that socket protocol ("get=1\n\n" or "set=1\n...\n\n") answered as the
// socket answers it, ending with "errno=N\n\n".
std::string answerConfigRequest(Device& device, std::string_view request);

}  // namespace wg
