// The guard's timeline, driven by a clock the test moves: each wait of the guard moves it by
// the wait's length (plus an injected sleep), so hours of guard time run in milliseconds.
// Omitted members of the designated initialisers below take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <map>

#include "fakes.h"

namespace svc {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;
using testing::FakeUpdater;
using testing::TempDir;

// Runs the service's guard against a fake tunnel on a clock that moves only when the guard waits,
// then compares the recorded tunnel calls with the expected ones. The wait callback drives
// everything: it advances the shared time, may add a sleep or a handshake, and ends the guard by
// returning false. State has to be saved before the guard starts, since the guard works from the
// stored state, and the tests read it back afterwards. The last test uses the system clock and a
// real thread instead. The base time is a whole, non-zero second because a default time point
// stands for "no handshake".
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

// One table row: the starting conditions, the clock's script and the calls that must result.
// Designated initialisers must follow the declaration order, so moving a field here breaks the
// rows that name it.
struct Timeline {
  const char* name;
  State state;
  std::string mode;           // what runs when the guard starts ("" nothing), since kT0
  int handshakeAt = -1;       // seconds after kT0 of the one handshake, -1 none
  bool probesSucceed = false; // a fresh handshake before every tick
  bool upFails = false;
  std::map<int, int> sleepBefore;  // tick number (1-based) → extra seconds before it
  // A row that omits this gets 0: the first wait would end the guard, and a row expecting no calls
  // would pass without testing anything.
  int ticks;
  std::vector<std::string> expected;  // "Op@seconds after kT0"
  // Optional; gets the state stored after the run and the recorded calls.
  std::function<void(const State&, const std::vector<testing::TunnelCall>&)> check;
};

// The blank in the ports is deliberate: the list is split and rejoined by the fake, so a bring-up
// shows "443,8443". fbUntil is in Unix seconds.
State wanted(std::string fb, int64_t fbUntil = 0) {
  State st;
  st.want = true;
  st.conf = "[Interface]\nPrivateKey = k\n";
  st.ports = "443, 8443";
  st.fb = std::move(fb);
  st.fb_until = fbUntil;
  return st;
}

// Gives an offset from kT0 in the unit of fb_until, so at(50) + 21600 is 1700021650.
int64_t at(int secs) { return unixSeconds(kT0 + std::chrono::seconds(secs)); }

// Ticks come 5 s apart, so a limit that must be exceeded shows at the next multiple of 5: "more
// than 45 s" acts at 50, and a handshake at 10 with a 240 s limit acts at 255, not 250. After a
// 100 s sleep the count restarts at 115, giving 165. The end of fb_until needs only to be reached:
// 100 acts at 100. Each row's tick count runs slightly past its last expected call, so an extra
// early move would be caught too.
std::vector<Timeline> timelines() {
  State idle = wanted(R"({"s":1})");
  idle.want = false;
  return {
      {.name = "no handshake for more than 45 s moves to the fallback",
       .state = wanted(R"({"s":1})"),
       .mode = "kiv",
       .ticks = 12,
       .expected = {"UpFB@50"},
       .check =
           [](const State& st, const auto& calls) {
             // The fallback period is counted from the move itself, six hours on from second 50.
             EXPECT_EQ(st.fb_until, at(50) + 21600);
             EXPECT_EQ(calls[0].arg, R"({"s":1})");
           }},
      {.name = "handshake older than 240 s on a tunnel older than 240 s moves to the fallback",
       .state = wanted(R"({"s":1})"),
       .mode = "kiv",
       .handshakeAt = 10,
       .ticks = 53,
       .expected = {"UpFB@255"}},
      {.name = "fresh handshakes keep the primary tunnel",
       .state = wanted(R"({"s":1})"),
       .mode = "kiv",
       .probesSucceed = true,
       .ticks = 100,
       .expected = {}},
      {.name = "empty fb stays on the primary tunnel",
       .state = wanted(""),
       .mode = "kiv",
       .ticks = 130,
       .expected = {}},
      {.name = "dead fallback with alt: alternative transport once, then primary with a 10-minute hold",
       .state = wanted(R"({"alt":{"port":8443},"s":1})", at(21600)),
       .mode = "fb",
       .ticks = 160,
       .expected = {"UpFB@95", "Up@190", "UpFB@795"},
       .check =
           [](const State& st, const auto& calls) {
             // The fallback has been up since 0 without a handshake, so it is given up at 95. The
             // alternative starts afresh there and lasts another 95 s, to 190. The 600 s hold then
             // ends at 790, and the next tick, 795, returns to the fallback.
             EXPECT_EQ(calls[0].arg, R"({"alt":{"port":8443},"s":1,"use_alt":true})");
             EXPECT_EQ(calls[1].arg, "443,8443");
             EXPECT_EQ(calls[2].arg, R"({"alt":{"port":8443},"s":1})");  // the abandon cleared fb_alt
             EXPECT_FALSE(st.fb_alt);
             EXPECT_EQ(st.fb_until, at(795) + 21600);
           }},
      {.name = "dead fallback without alt: primary, no fallback for 10 minutes",
       .state = wanted(R"({"s":1})", at(21600)),
       .mode = "fb",
       .ticks = 141,
       .expected = {"Up@95", "UpFB@700"}},
      {.name = "fb_until passed: back to the primary tunnel, the period stays stored",
       .state = wanted(R"({"s":1})", at(100)),
       .mode = "fb",
       .probesSucceed = true,
       .ticks = 40,
       .expected = {"Up@100"},
       .check = [](const State& st, const auto&) { EXPECT_EQ(st.fb_until, at(100)); }},
      {.name = "a gap of more than 30 s between ticks: the limits count from the resume",
       .state = wanted(R"({"s":1})"),
       .mode = "kiv",
       .sleepBefore = {{3, 100}},  // ticks at 5, 10, then 115
       .ticks = 15,
       .expected = {"UpFB@165"}},
      {.name = "a gap of exactly 30 s is no resume",
       .state = wanted(R"({"s":1})"),
       .mode = "kiv",
       .sleepBefore = {{3, 25}},  // ticks at 5, 10, 40, 45, 50
       .ticks = 6,
       .expected = {"UpFB@50"}},
      {.name = "wanted but down: at once, then 10, 20, 30, 40, 50, 60, 60 s apart",
       .state = wanted(""),
       .upFails = true,
       .ticks = 56,
       .expected = {"Up@5", "Up@15", "Up@35", "Up@65", "Up@105", "Up@155", "Up@215", "Up@275"}},
      {.name = "not wanted: the guard touches nothing", .state = idle, .ticks = 30, .expected = {}},
  };
}

// Each row gets its own folder, clock, tunnel and service, so no state leaks from one row to the
// next.
TEST(Guard, Timelines) {
  for (const Timeline& tl : timelines()) {
    SCOPED_TRACE(tl.name);
    TempDir dir("svc-guard");
    Clock::time_point now = kT0;
    int tick = 0;
    // The lambda reads the captured clock at the moment of each call, which is how the recorded
    // times follow the guard's waits.
    FakeTunnel tunnel([&] { return now; });
    FakeUpdater updater;
    if (!tl.mode.empty()) tunnel.setRunning(tl.mode, kT0);
    // Must come after setRunning, which clears the handshake.
    if (tl.handshakeAt >= 0) tunnel.setHandshake(kT0 + std::chrono::seconds(tl.handshakeAt));
    if (tl.upFails) tunnel.upResult = quarlo::Error("нет сети");

    Timing timing{[&] { return now; },
                  [&](Clock::duration d, const StopSignal&) {
                    // Checked before the clock moves, so exactly tl.ticks waits succeed and the
                    // following one ends the guard.
                    if (tick == tl.ticks) return false;
                    ++tick;
                    now += d;
                    if (auto it = tl.sleepBefore.find(tick); it != tl.sleepBefore.end()) now += std::chrono::seconds(it->second);
                    // Set after the wait and any sleep are added, so the handshake's age is zero
                    // when the tick looks at it.
                    if (tl.probesSucceed) tunnel.setHandshake(now);
                    return true;
                  }};
    Service service(tunnel, updater, StateFile(dir.path().string()), timing);
    service.save(tl.state);
    StopSignal stop;
    service.guard(stop);

    std::vector<std::string> got;
    for (const auto& c : tunnel.calls()) {
      got.push_back(c.op + "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.at - kT0).count()));
    }
    EXPECT_EQ(got, tl.expected);
    // The size check keeps the row's calls[0] to calls[2] within bounds when the sequence is
    // wrong.
    if (tl.check && got.size() == tl.expected.size()) tl.check(service.load(), tunnel.calls());
  }
}

// Mode throws in the ticks at 5 and 10 s; the third tick, at 15 s, must still bring the tunnel up.
TEST(Guard, FailingTickDoesNotEndTheGuard) {
  TempDir dir("svc-guard-throw");
  Clock::time_point now = kT0;
  int tick = 0;
  FakeTunnel tunnel([&] { return now; });
  FakeUpdater updater;
  int modeCalls = 0;
  tunnel.onMode = [&] {
    if (++modeCalls == 1) throw std::runtime_error("tunnel module failed");
    if (modeCalls == 2) throw 42;  // not even a std::exception
  };
  Timing timing{[&] { return now; },
                [&](Clock::duration d, const StopSignal&) {
                  // The post-increment lets three waits pass and ends the guard on the fourth.
                  if (tick++ == 3) return false;
                  now += d;
                  return true;
                }};
  Service service(tunnel, updater, StateFile(dir.path().string()), timing);
  service.save(wanted(""));
  StopSignal stop;
  service.guard(stop);  // a lock kept by a failed tick would hang here
  auto calls = tunnel.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Up");
  EXPECT_EQ(calls[0].at, kT0 + 15s);
  // And the lock is free for the commands afterwards.
  ipc::Req down;
  down.cmd = "down";
  EXPECT_TRUE(service.handle(down).error.empty());
}

// The move's names are looked up before the tick takes the lock: a "down" that comes meanwhile
// is served at once, and the guard then leaves the decision to it.
TEST(Guard, LooksNamesUpOutsideTheLockAndGivesWayToARequest) {
  TempDir dir("svc-guard-lookup");
  Clock::time_point now = kT0;
  int tick = 0;
  FakeTunnel tunnel([&] { return now; });
  FakeUpdater updater;
  tunnel.setRunning("kiv", kT0);
  Timing timing{[&] { return now; },
                [&](Clock::duration d, const StopSignal&) {
                  if (tick++ == 12) return false;
                  now += d;
                  return true;
                }};
  Service service(tunnel, updater, StateFile(dir.path().string()), timing);
  service.save(wanted(R"({"s":1})"));
  std::vector<std::string> prepared;
  bool gaveWay = false;
  // Runs on the guard's own thread in the middle of a tick, so the "down" falls exactly between
  // the lookup and the move it was for.
  tunnel.onPrepare = [&](const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled) {
    prepared.push_back(conf + "|" + fb);
    ipc::Req down;
    down.cmd = "down";
    EXPECT_TRUE(service.handle(down).error.empty());  // a lock held here would hang
    // Read after the "down", when the guard's cancel check must already report the request.
    gaveWay = cancelled();
    return true;
  };
  StopSignal stop;
  service.guard(stop);
  // The limit is passed at tick 10 (50 s); the two remaining ticks must not look up again, since
  // the tunnel is no longer wanted.
  ASSERT_EQ(prepared.size(), 1u) << "once, at the tick after 45 s without a handshake";
  EXPECT_EQ(prepared[0], wanted("").conf + "|" + R"({"s":1})");
  EXPECT_TRUE(gaveWay);
  auto calls = tunnel.calls();
  ASSERT_EQ(calls.size(), 1u) << "no move after the user's down";
  EXPECT_EQ(calls[0].op, "Down");
  EXPECT_FALSE(service.load().want);
}

TEST(Guard, ReturnsWhenStopIsRaised) {
  TempDir dir("svc-guard-stop");
  FakeTunnel tunnel([] { return Clock::now(); });
  FakeUpdater updater;
  Service service(tunnel, updater, StateFile(dir.path().string()), Timing::system());
  StopSignal stop;
  std::thread t([&] { service.guard(stop); });
  // May land before the guard begins its wait or during it; both must end the guard.
  stop.raise();
  t.join();  // without waiting out the 5 s period
  EXPECT_TRUE(tunnel.calls().empty());
}

}  // namespace
}  // namespace svc
