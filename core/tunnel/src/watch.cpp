/*
 * Moves a WireGuard peer to its next port when handshakes fail to come. watch() reads the peer
 * from the settings text and, given enough to rotate, hands a PortRotation to a PortWatch, whose
 * thread calls check() periodically. Each check weighs the device's last handshake against the
 * time of the last switch. The device is held by reference, so the watch must end before the
 * device goes; close() resets it first.
 */
#include "tunnel/watch.h"

#include <charconv>
#include <string_view>

#include "tunnel/conf.h"

namespace tunnel {
namespace {

// Splits at the first '=' only, so "a=b=c" gives "a" and "b=c". Lines without one are skipped, and
// the last line needs no newline.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) fn(line.substr(0, eq), line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x", an empty string and an overflow all give 0.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

PeerRef peerOf(const std::string& settings) {
  PeerRef p;
  forEachLine(settings, [&](std::string_view key, std::string_view value) {
    if (key == "endpoint") {
      HostPort hp = splitHostPort(value);
      // An endpoint that does not split clears the host, and watch() then starts no rotation.
      p.host = hp.ok ? hp.host : "";
      p.port = hp.ok ? hp.port : "";
    } else if (key == "public_key") {
      p.publicKey = std::string(value);
    }
  });
  return p;
}

WallClock::time_point lastHandshake(wg::Device& dev) {
  auto text = dev.get();
  if (!text.ok()) return {};
  int64_t sec = 0, nsec = 0;
  forEachLine(text.value, [&](std::string_view key, std::string_view value) {
    if (key == "last_handshake_time_sec") sec = number(value);
    if (key == "last_handshake_time_nsec") nsec = number(value);
  });
  // The epoch stands for no handshake or an unreadable device; it precedes the switch time, so
  // check() counts it as silence.
  if (sec == 0) return {};
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(sec) +
                                                                              std::chrono::nanoseconds(nsec)));
}

PortRotation::PortRotation(wg::Device& dev, PeerRef peer, std::vector<std::string> ports,
                           WallClock::time_point start)
    : dev_(dev), peer_(std::move(peer)), ports_(std::move(ports)), switched_(start) {
  for (size_t i = 0; i < ports_.size(); ++i)
    if (ports_[i] == peer_.port) index_ = i;
}

bool PortRotation::check(WallClock::time_point now) {
  auto hs = lastHandshake(dev_);
  // A handshake older than the switch says nothing about the current port, so the wait runs from
  // the switch; a newer one is judged by its own age.
  bool quietSinceSwitch = hs < switched_ && now - switched_ > kFirstHandshakeWait;
  bool wentStale = hs >= switched_ && now - hs > kStaleHandshake;
  if (!quietSinceSwitch && !wentStale) return false;
  // Wraps round: with three ports, index 2 goes to 0. The list must not be empty, which watch()
  // ensures by asking for two.
  index_ = (index_ + 1) % ports_.size();
  // update_only changes the existing peer and does not create one if the key is unknown.
  std::string text = "public_key=" + peer_.publicKey + "\nupdate_only=true\nendpoint=" +
                     joinHostPort(peer_.host, ports_[index_]) + "\n";
  (void)dev_.set(text);
  // Set even if the device refused the change, so the next switch waits a full period again.
  switched_ = now;
  return true;
}

PortWatch::PortWatch(std::shared_ptr<StopSignal> stop, std::unique_ptr<PortRotation> rotation)
    : stop_(std::move(stop)) {
  // The thread owns the rotation and a share of the signal, so it does not touch the PortWatch
  // object.
  thread_ = std::thread([stop = stop_, rotation = std::move(rotation)] {
    while (!stop->waitFor(kWatchPeriod)) {
      try {
        rotation->check(WallClock::now());
      } catch (...) {
        // A failed check is a check that did nothing; the next one comes in 5 s.
      }
    }
  });
}

PortWatch::~PortWatch() {
  // Must come before the join, or the loop would not end. The signal is shared with the route
  // follower, which stops too.
  stop_->raise();
  if (thread_.joinable()) thread_.join();
}

Watch watch(wg::Device& dev, const std::string& settings, const std::vector<std::string>& ports) {
  Watch w;
  w.stop = std::make_shared<StopSignal>();
  PeerRef peer = peerOf(settings);
  // Even without rotation the stop signal is returned, because follow() dereferences it.
  if (peer.publicKey.empty() || peer.host.empty() || ports.size() < 2) return w;
  w.running = std::make_unique<PortWatch>(
      w.stop, std::make_unique<PortRotation>(dev, std::move(peer), ports, WallClock::now()));
  return w;
}

}  // namespace tunnel
