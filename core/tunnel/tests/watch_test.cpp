// The port watch's rules, driven check by check with a recorded device and a chosen clock.
#include "tunnel/watch.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// Keeps each text given to set, in order, and answers get with getText or, once failGet is raised,
// with an error. A test thus picks the handshake the code sees and reads back the endpoints it
// asked for.
class RecordingDevice : public wg::Device {
 public:
  quarlo::Error set(std::string_view text) override {
    sets.emplace_back(text);
    return {};
  }
  quarlo::Result<std::string> get() override {
    if (failGet) return quarlo::Error("gone");
    return getText;
  }
  quarlo::Error up() override { return {}; }
  void close() override {}

  // Splits the time into whole seconds and leftover nanoseconds, the two fields that get reports:
  // t0 + 1.5 s becomes 1700000001 and 500000000.
  void handshakeAt(WallClock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    getText = "public_key=aa\nlast_handshake_time_sec=" + std::to_string(ns / 1000000000) +
              "\nlast_handshake_time_nsec=" + std::to_string(ns % 1000000000) + "\nrx_bytes=1\n";
  }

  std::vector<std::string> sets;
  std::string getText = "public_key=aa\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n";
  bool failGet = false;
};

const WallClock::time_point t0 = WallClock::time_point(1'700'000'000s);

// Cuts from after the 9 characters of "endpoint=" to the line's end, so the text must hold that
// key with a newline after it.
std::string endpointOf(const std::string& set) {
  auto p = set.find("endpoint=");
  return set.substr(p + 9, set.find('\n', p) - p - 9);
}

TEST(PeerOf, ReadsKeyAndEndpointLastOneWins) {
  auto p = peerOf("public_key=aa\nendpoint=1.2.3.4:1\npublic_key=bb\nendpoint=[fd00::1]:443\n");
  EXPECT_EQ(p.publicKey, "bb");
  EXPECT_EQ(p.host, "fd00::1");
  EXPECT_EQ(p.port, "443");
  auto bad = peerOf("public_key=aa\nendpoint=nonsense\n");
  EXPECT_EQ(bad.host, "");
  EXPECT_EQ(bad.port, "");
}

TEST(LastHandshake, SecondsAndNanosecondsOrZero) {
  RecordingDevice dev;
  EXPECT_EQ(lastHandshake(dev), WallClock::time_point{});
  dev.getText = "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=500000000\n";
  EXPECT_EQ(lastHandshake(dev), t0 + 500ms);
  // An unreadable nanosecond field costs only the fraction; the seconds still count.
  dev.getText = "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=bad\n";
  EXPECT_EQ(lastHandshake(dev), t0);
  dev.failGet = true;
  EXPECT_EQ(lastHandshake(dev), WallClock::time_point{});
}

TEST(PortRotation, CyclesFromTheConfiguredPortWhenNoHandshakeComes) {
  RecordingDevice dev;
  // Starts at 443, the middle entry. With no handshake, the check at 20 s moves on to 8443, whose
  // time runs from that check: 25 s is 5 s in, 40 s is 20 s in and wraps to 51820, and 60 s leads
  // to 443.
  PortRotation rot(dev, {"aa", "192.0.2.7", "443"}, {"51820", "443", "8443"}, t0);
  EXPECT_FALSE(rot.check(t0 + 5s));
  EXPECT_FALSE(rot.check(t0 + 15s)) << "15 s is not yet more than 15 s";
  EXPECT_TRUE(rot.check(t0 + 20s));
  EXPECT_FALSE(rot.check(t0 + 25s)) << "the new port gets its own 15 s";
  EXPECT_TRUE(rot.check(t0 + 40s));
  EXPECT_TRUE(rot.check(t0 + 60s));
  ASSERT_EQ(dev.sets.size(), 3u);
  EXPECT_EQ(dev.sets[0], "public_key=aa\nupdate_only=true\nendpoint=192.0.2.7:8443\n");
  EXPECT_EQ(endpointOf(dev.sets[1]), "192.0.2.7:51820");
  EXPECT_EQ(endpointOf(dev.sets[2]), "192.0.2.7:443");
}

TEST(PortRotation, KeepsAPortThatKeepsItsHandshakes) {
  RecordingDevice dev;
  PortRotation rot(dev, {"aa", "192.0.2.7", "443"}, {"443", "8443"}, t0);
  // The handshake is set to the last multiple of 120 s: at t0 + 125 s it is 5 s old, and with 5 s
  // steps it gets no older than 115 s.
  for (auto now = t0 + 5s; now < t0 + 30min; now += 5s) {
    // Handshakes every two minutes, as a live tunnel renews its keys.
    dev.handshakeAt(now - (now - t0) % 120s);
    EXPECT_FALSE(rot.check(now));
  }
  EXPECT_TRUE(dev.sets.empty());
}

TEST(PortRotation, LeavesAPortWhoseHandshakesStopped) {
  RecordingDevice dev;
  PortRotation rot(dev, {"aa", "fd00::7", "443"}, {"443", "8443"}, t0);
  // With a handshake seen, the limit is 180 s of age: at 183 s it is exactly 180 s old and the
  // port stays, at 184 s it is 181 s old and the port changes.
  dev.handshakeAt(t0 + 3s);
  EXPECT_FALSE(rot.check(t0 + 100s));
  EXPECT_FALSE(rot.check(t0 + 183s));
  EXPECT_TRUE(rot.check(t0 + 184s));
  ASSERT_EQ(dev.sets.size(), 1u);
  EXPECT_EQ(endpointOf(dev.sets[0]), "[fd00::7]:8443") << "an IPv6 host gets its brackets";
}

TEST(PortRotation, FailedGetCountsAsNoHandshakeAndTwiceListedPortStartsAtTheLast) {
  RecordingDevice dev;
  dev.failGet = true;
  // Starting from the first 443 would lead to "1"; starting from the second leads to "2".
  PortRotation rot(dev, {"aa", "192.0.2.7", "443"}, {"443", "1", "443", "2"}, t0);
  EXPECT_EQ(rot.port(), "443");
  EXPECT_TRUE(rot.check(t0 + 16s));
  EXPECT_EQ(rot.port(), "2");
}

TEST(Watch, StartsOnlyWithAPeerAndTwoPorts) {
  RecordingDevice dev;
  const std::string settings = "private_key=00\npublic_key=aa\nendpoint=192.0.2.7:443\n";
  EXPECT_FALSE(watch(dev, settings, {}).running);
  EXPECT_FALSE(watch(dev, settings, {"443"}).running);
  EXPECT_FALSE(watch(dev, "public_key=aa\n", {"443", "8443"}).running);
  EXPECT_FALSE(watch(dev, "endpoint=192.0.2.7:443\n", {"443", "8443"}).running);
  auto w = watch(dev, settings, {"443", "8443"});
  ASSERT_TRUE(w.running);
  ASSERT_TRUE(w.stop);
  // Raised first, because resetting the handle waits for the thread to end.
  w.stop->raise();
  w.running.reset();  // joins the thread at once, without waiting out the period
}

}  // namespace
}  // namespace tunnel
