#pragma once
// What the service body calls but does not own: the tunnel module and the updater.
// The service body sees them only through these interfaces, so tests hand it doubles.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quarlo/error.h"

namespace svc {

using Clock = std::chrono::system_clock;

struct TunnelMode {
  std::string mode;        // "kiv" primary, "fb" fallback, "" nothing up
  Clock::time_point since; // zero when nothing is up
};

class TunnelOps {
 public:
  virtual ~TunnelOps() = default;
  virtual quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports) = 0;
  virtual quarlo::Error UpFB(const std::string& conf, const std::string& fb) = 0;
  virtual void Down() = 0;
  virtual TunnelMode Mode() = 0;
  virtual std::string Stats() = 0;
  virtual std::string LastError() = 0;
  // The ports-list parser belongs to the tunnel configuration code.
  virtual std::vector<std::string> SplitPorts(const std::string& text) = 0;
  // Once the control channel is ours, before anything else runs: takes over what a killed
  // earlier run left behind. wanted: the stored tunnel is about to be restored, so what
  // keeps the machine closed may stay until that bring-up replaces it.
  virtual void TakeOver(bool wanted) { (void)wanted; }
  // Outside every lock, before a bring-up: looks up the names that bringing up conf (and the
  // fallback record fb, when not empty) will need, within the module's time limit or until
  // cancelled says so. The bring-ups that follow use these answers, failures included, and so
  // never wait on a name server while the caller holds its lock. True when a name had to be
  // looked up (false: the bring-up needs none, and nothing was asked).
  virtual bool Prepare(const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled) {
    (void)conf;
    (void)fb;
    (void)cancelled;
    return false;
  }
};

class UpdaterOps {
 public:
  virtual ~UpdaterOps() = default;
  virtual void startUpdate(uint32_t pid) = 0;
  virtual std::string updState() = 0;
  virtual void relaunch() = 0;
};

}  // namespace svc
