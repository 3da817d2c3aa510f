#pragma once
// The service body: serves the control channel, keeps the wanted state on disk, restores it
// at start and supervises the connection with the guard.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ipc/ipc.h"
#include "quarlo/error.h"
#include "svc/ops.h"
#include "svc/state.h"
#include "svc/stop_signal.h"

namespace svc {

// Thresholds of the guard and the handler.
inline constexpr std::chrono::seconds kGuardPeriod{5};
inline constexpr std::chrono::seconds kSleepGap{30};
inline constexpr std::chrono::seconds kFirstHandshakeLimit{45};
inline constexpr std::chrono::seconds kStaleHandshakeLimit{240};
inline constexpr std::chrono::seconds kFallbackDeadLimit{90};
inline constexpr std::chrono::seconds kFallbackPeriod{21600};
inline constexpr std::chrono::minutes kPrimaryHold{10};
inline constexpr std::chrono::seconds kBackoffStep{10};
inline constexpr std::chrono::seconds kBackoffMax{60};
inline constexpr std::chrono::milliseconds kAcceptRetry{100};
// Connections served at once for one account, and for all accounts but the system together.
inline constexpr int kMaxPerAccount = 16;
inline constexpr int kMaxConnections = 64;

// Where the guard and the handler get their time from. Tests pass a clock they move
// themselves and a timer that moves it, so a six-hour timeline runs in milliseconds.
struct Timing {
  std::function<Clock::time_point()> now;
  // Waits d, or less when stop is raised; false when stop was raised.
  std::function<bool(Clock::duration d, const StopSignal& stop)> wait;

  static Timing system();
};

// The handshake time in a status text, or the zero time.
Clock::time_point lastHandshake(const std::string& stats);

// The fallback record to hand to the fallback channel: with the alternative transport asked
// for, the record gains "use_alt":true.
std::string fbCfg(const State& st);

int64_t unixSeconds(Clock::time_point t);

class Service {
 public:
  Service(TunnelOps& tunnel, UpdaterOps& updater, StateFile state, Timing timing);

  // Returns when stop is raised (no error) or at once when the channel cannot be created.
  quarlo::Error serve(StopSignal& stop);

  ipc::Resp handle(ipc::Req req);

  State load() const { return state_.load(); }
  void save(const State& st) const { state_.save(st); }
  quarlo::Error connect(const State& st);

  // The guard loop; returns when stop is raised.
  void guard(const StopSignal& stop);

 private:
  struct GuardVars {
    int failCount = 0;
    Clock::time_point retryAt{};
    Clock::time_point resumeAt{};
    Clock::time_point holdUntil{};
  };

  void guardTick(GuardVars& g, Clock::time_point now);
  // What the next tick may bring up, so its names are looked up before the lock: empty conf
  // when it brings nothing up; fb empty when no fallback channel is tried.
  struct BringUp {
    std::string conf, fb;
  };
  BringUp guardWants(const GuardVars& g, Clock::time_point now);
  // Looks up the names of a bring-up outside the state lock; false when a name was looked up
  // and something newer came meanwhile (a request after `seen`, or the stop).
  bool prepare(const BringUp& what, uint64_t seen);
  BringUp bringUpOf(const State& st) const;
  // fb_until of the state an "up" stores, given the stored one.
  int64_t upFbUntil(const ipc::Req& req, const State& old) const;
  ipc::Resp up(const ipc::Req& req);
  ipc::Resp down();
  void restore();

  TunnelOps& tunnel_;
  UpdaterOps& updater_;
  StateFile state_;
  Timing timing_;
  // Serialises everything that changes the tunnel or the stored state; "status", "update" and
  // "upstate" stay outside it so they answer while a bring-up is under way.
  std::mutex stateLock_;
  // Counts "up" and "down" requests as they arrive: a lookup running when a newer request
  // comes gives up, and its request answers that it was replaced.
  std::atomic<uint64_t> requests_{0};
  std::atomic<bool> stopping_{false};
};

// The answer of an "up" that a newer "up" or "down" replaced while its names were looked up.
inline constexpr const char* kErrSuperseded = "подключение отменено более новым запросом";

}  // namespace svc
