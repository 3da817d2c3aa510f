#pragma once
// The tunnel module: at most one running tunnel, brought up from the configuration text with
// its adapter, device, addresses, routes, DNS, firewall and the pinned route to the peer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/packet_filter.h"
#include "tunnel/conf.h"
#include "tunnel/fallback.h"
#include "tunnel/watch.h"
#include "wg/device.h"

namespace tunnel {

// The tunnel's own datagrams carry this socket mark; the firewall lets them leave.
inline constexpr uint32_t kDeviceMark = 0x51a7;
inline constexpr const char* kAdapterName = "quarlo";
// How long a name lookup may take, and how long its answer serves the bring-ups after it.
inline constexpr std::chrono::seconds kLookupLimit{10};
inline constexpr std::chrono::seconds kPreparedFresh{30};

// How the module gets its device; the WireGuard-protocol device of this product by default.
struct DeviceMaker {
  std::function<quarlo::Result<std::unique_ptr<wg::Adapter>>(const std::string& name, int mtu)> adapter;
  std::function<quarlo::Result<std::unique_ptr<wg::Device>>(std::unique_ptr<wg::Adapter>, wg::Logger)> device;
};
DeviceMaker productDevice();

// The fallback channel's core, the host its probe asks, and the clock the module reads for the
// start of a tunnel and the time of a probe, so guard tests can run it on a moved clock.
struct FallbackOptions {
  CoreMaker core = productCore();
  std::string checkHost = defaultCheckHost();
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  // Starts the threads beside a tunnel (route following, the probe); tests make it fail.
  std::function<std::thread(std::function<void()>)> spawn = [](std::function<void()> f) { return std::thread(std::move(f)); };
};

struct Tunnel;

// What runs now: "kiv" the primary tunnel, "fb" the fallback channel, "" nothing (since zero).
struct Running {
  std::string mode;
  WallClock::time_point since;
};

// The module's operations. Whoever hosts it (the service) adapts them to its own seams; the
// module knows nothing of its host.
class Module final {
 public:
  explicit Module(DeviceMaker maker = productDevice(), std::string adapterName = kAdapterName,
                  FallbackOptions fallback = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports);
  quarlo::Error UpFB(const std::string& conf, const std::string& fb);
  void Down();
  Running Mode();
  std::string Stats();
  std::string LastError();
  std::vector<std::string> SplitPorts(const std::string& text);
  // Takes over what a killed earlier run left behind; wanted: a restore comes next, so what
  // keeps the machine closed may stay until that bring-up replaces it.
  void TakeOver(bool wanted);
  // Looks up, within the time limit or until cancelled, the names bringing up conf (and fb)
  // will need; the bring-ups after it use these answers. True when a name was looked up.
  bool Prepare(const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled);

 private:
  quarlo::Error upPrimary(const std::string& conf, const std::vector<std::string>& ports,
                          std::unique_ptr<platform::PacketFilter>& held);
  quarlo::Error upFallback(const std::string& conf, const std::string& fb,
                           std::unique_ptr<platform::PacketFilter>& held);
  // The steps after the tunnel's record exists; on failure the caller closes the record.
  quarlo::Error buildPrimary(const std::shared_ptr<Tunnel>& t, const Conf& conf, const platform::IpAddress& endpoint,
                             const std::string& settings, const std::vector<std::string>& ports,
                             std::unique_ptr<platform::PacketFilter>& held);
  quarlo::Error buildFallback(const std::shared_ptr<Tunnel>& t, const Conf& conf, const FB& fb,
                              const platform::IpAddress& server, std::unique_ptr<platform::PacketFilter>& held);
  // Takes the running tunnel down; with keepFirewall its firewall (or a held leftover) stays
  // on and is handed back, to be replaced or removed by the caller.
  std::unique_ptr<platform::PacketFilter> takeDown(bool keepFirewall);
  void start(const std::shared_ptr<Tunnel>& t);
  // The prepared answer for host while it is fresh, else a lookup within the time limit.
  quarlo::Result<std::vector<platform::IpAddress>> lookup(const std::string& host);
  void setErr(const std::string& text);
  quarlo::Error done(quarlo::Error result);

  DeviceMaker maker_;
  std::string adapterName_;
  FallbackOptions fallback_;
  std::mutex mu_;  // the module lock: the current tunnel and the last error
  std::shared_ptr<Tunnel> current_;
  // A firewall kept on while nothing runs, for the bring-up that comes next: a killed run's,
  // for the restore, or the one a failed move to the fallback channel took down.
  std::unique_ptr<platform::PacketFilter> held_;
  std::string lastError_;

  struct Prepared {
    quarlo::Result<std::vector<platform::IpAddress>> answer;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex lookupMu_;  // prepared_ only; never held across a lookup
  std::map<std::string, Prepared> prepared_;
};


}  // namespace tunnel
