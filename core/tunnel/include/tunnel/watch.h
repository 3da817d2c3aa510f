#pragma once
// The port watch: while a primary tunnel runs, moves the peer's endpoint to the next port of
// the list when the present one brings no handshakes, without rebuilding the tunnel.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/stop_signal.h"
#include "wg/device.h"

namespace tunnel {

using WallClock = std::chrono::system_clock;

struct PeerRef {
  std::string publicKey;  // hexadecimal, as in the settings text
  std::string host;       // without brackets
  std::string port;
};

PeerRef peerOf(const std::string& settings);
// The device's last handshake; the zero time when none happened or get failed.
WallClock::time_point lastHandshake(wg::Device& dev);

inline constexpr std::chrono::seconds kWatchPeriod{5};
inline constexpr std::chrono::seconds kFirstHandshakeWait{15};
inline constexpr std::chrono::seconds kStaleHandshake{180};

// The watch's rules, one check at a time, so they can be driven with any clock.
class PortRotation {
 public:
  PortRotation(wg::Device& dev, PeerRef peer, std::vector<std::string> ports, WallClock::time_point start);
  // One check at now; true when it moved the endpoint.
  bool check(WallClock::time_point now);
  const std::string& port() const { return ports_[index_]; }

 private:
  wg::Device& dev_;
  PeerRef peer_;
  std::vector<std::string> ports_;
  size_t index_ = 0;
  WallClock::time_point switched_;
};

// A running watch; raising stop ends its thread, which the destructor waits for.
class PortWatch {
 public:
  PortWatch(std::shared_ptr<StopSignal> stop, std::unique_ptr<PortRotation> rotation);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

struct Watch {
  std::shared_ptr<StopSignal> stop;
  std::unique_ptr<PortWatch> running;  // none when this tunnel has no rotation
};

// Starts the watch for the device configured with settings; no thread when the settings lack
// a peer key or endpoint host or there are fewer than two ports.
Watch watch(wg::Device& dev, const std::string& settings, const std::vector<std::string>& ports);

}  // namespace tunnel
