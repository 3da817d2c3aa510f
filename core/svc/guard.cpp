// The connection guard: every 5 s it compares what is wanted with what runs, reconnects with a
// back-off, moves from the primary tunnel to the fallback channel when handshakes stop, tries the
// fallback's alternative transport, and returns to the primary tunnel.
#include <algorithm>

#include "svc/service.h"

namespace svc {
namespace {

constexpr std::string_view kAltKey = R"("alt")";

}  // namespace

void Service::guard(const StopSignal& stop) {
  GuardVars g;
  Clock::time_point prevTick = timing_.now();
  for (;;) {
    if (!timing_.wait(kGuardPeriod, stop)) return;
    Clock::time_point now = timing_.now();
    // A long gap means the machine slept: the tunnel's age counts from the wake-up.
    if (now - prevTick > kSleepGap) g.resumeAt = now;
    try {
      // A tick that brings a tunnel up has its names looked up first, without the lock, so a
      // name server that never answers holds back neither the requests nor this loop for long.
      const uint64_t seen = requests_;
      BringUp wanted;
      {
        std::lock_guard lock(stateLock_);
        wanted = guardWants(g, now);
      }
      if (prepare(wanted, seen)) {
        std::lock_guard lock(stateLock_);
        guardTick(g, now);
      }
      // Otherwise a request came meanwhile and decided; the next tick looks afresh.
    } catch (...) {
      // The next tick decides afresh.
    }
    // Measured after the tick, so a slow bring-up is not mistaken for a sleep.
    prevTick = timing_.now();
  }
}

Service::BringUp Service::guardWants(const GuardVars& g, Clock::time_point now) {
  const State st = load();
  const TunnelMode running = tunnel_.Mode();
  if (!st.want || st.conf.empty()) return {};
  if (running.mode.empty()) return now < g.retryAt ? BringUp{} : bringUpOf(st);
  const Clock::time_point start = std::max(running.since, g.resumeAt);
  const auto age = now - start;
  const Clock::time_point hs = lastHandshake(tunnel_.Stats());
  const bool noHandshake = hs == Clock::time_point{};
  const bool primaryStuck = noHandshake ? age > kFirstHandshakeLimit
                                        : (now - hs > kStaleHandshakeLimit && age > kStaleHandshakeLimit);
  if (running.mode == "kiv") {
    if (!st.fb.empty() && now > g.holdUntil && primaryStuck) return {st.conf, st.fb};
    return {};
  }
  if (running.mode == "fb" && age > kFallbackDeadLimit && (noHandshake || now - hs > kFallbackDeadLimit)) {
    if (!st.fb_alt && st.fb.find(kAltKey) != std::string::npos) return {st.conf, st.fb};
    return {st.conf, ""};
  }
  if (running.mode == "fb" && unixSeconds(now) >= st.fb_until) return {st.conf, ""};
  return {};
}

void Service::guardTick(GuardVars& g, Clock::time_point now) {
  State st = load();
  const TunnelMode running = tunnel_.Mode();
  if (!st.want || st.conf.empty()) {
    g.failCount = 0;
    return;
  }

  if (!running.mode.empty()) {
    g.failCount = 0;
    const Clock::time_point start = std::max(running.since, g.resumeAt);
    const auto age = now - start;
    const Clock::time_point hs = lastHandshake(tunnel_.Stats());
    const bool noHandshake = hs == Clock::time_point{};

    const bool primaryStuck = noHandshake ? age > kFirstHandshakeLimit
                                          : (now - hs > kStaleHandshakeLimit && age > kStaleHandshakeLimit);
    if (running.mode == "kiv" && !st.fb.empty() && now > g.holdUntil && primaryStuck) {
      // A failed move leaves nothing up; the next tick reconnects.
      if (tunnel_.UpFB(st.conf, fbCfg(st)).ok()) {
        st.fb_until = unixSeconds(now + kFallbackPeriod);
        save(st);
      }
      return;
    }

    if (running.mode == "fb" && age > kFallbackDeadLimit && (noHandshake || now - hs > kFallbackDeadLimit)) {
      if (!st.fb_alt && st.fb.find(kAltKey) != std::string::npos) {
        st.fb_alt = true;
        save(st);
        (void)tunnel_.UpFB(st.conf, fbCfg(st));
        return;
      }
      st.fb_until = 0;
      st.fb_alt = false;
      save(st);
      g.holdUntil = now + kPrimaryHold;
      (void)tunnel_.Up(st.conf, tunnel_.SplitPorts(st.ports));
      return;
    }

    if (running.mode == "fb" && unixSeconds(now) >= st.fb_until) {
      // The period is over; fb_until and fb_alt stay as they are.
      (void)tunnel_.Up(st.conf, tunnel_.SplitPorts(st.ports));
    }
    return;
  }

  if (now < g.retryAt) return;
  g.failCount++;
  g.retryAt = now + std::min<Clock::duration>(kBackoffStep * g.failCount, kBackoffMax);
  (void)connect(st);
}

}  // namespace svc
