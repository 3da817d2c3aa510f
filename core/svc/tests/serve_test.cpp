// The service body serving the real channel: concurrency, failures that must not end it,
// bad input, and the restore and take-down around a run.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes.h"

namespace svc {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;
using testing::FakeUpdater;
using testing::TempDir;
using ipc::testing::request;
using platform::testing::RawConn;

// The guard of these runs never ticks: what happens here is the commands' doing.
Timing quietGuard() {
  // The first function is the clock, the second the guard's wait. That wait ignores the length
  // asked for, blocks until the stop is raised and then returns false, so the guard has no moment
  // at which to act.
  return Timing{[] { return Clock::now(); },
                [](Clock::duration, const StopSignal& stop) {
                  stop.wait();
                  return false;
                }};
}

// Runs serve() on a thread of its own while the test acts as its client through the real channel.
// The test and that thread share the tunnel, the updater and the stop signal, so TearDown has to
// end the service before any of these members is destroyed.
class Running : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::setEnv("QUARLO_PIPE", channel); }
  void TearDown() override {
    stopService();
    platform::testing::unsetEnv("QUARLO_PIPE");
  }

  void startService() {
    service = std::make_unique<Service>(tunnel, updater, StateFile(dir / "state"), quietGuard());
    result = std::async(std::launch::async, [this] { return service->serve(stop); });
    // Up once it answers.
    for (int i = 0; i < 200; i++) {
      // A "status" call doubles as the readiness probe. There are up to 200 tries with 10 ms
      // between them, about 2 s if each fails at once, and longer if calls use up their own 1 s.
      if (ipc::Call(request("status"), 1s).ok()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "service did not come up";
  }
  void stopService() {
    // get() below leaves the future invalid, so a test may stop the service itself and TearDown's
    // second call then does nothing.
    if (!result.valid()) return;
    // Has to come before get(), which waits for serve() to return; nothing else here would end it.
    stop.raise();
    quarlo::Error e = result.get();
    EXPECT_TRUE(e.ok()) << e.text;
  }
  std::string stateText() { return testing::readFile(dir / "state/state.json"); }

  TempDir dir{"svc-serve"};
  const std::string channel = platform::testing::channelIn(dir);
  FakeTunnel tunnel{[] { return Clock::now(); }};
  FakeUpdater updater;
  StopSignal stop;
  std::unique_ptr<Service> service;
  // Declared last and so destroyed first: a future from std::async waits for its task in its
  // destructor, at a time when the service and the stop signal still exist.
  std::future<quarlo::Error> result;
};

TEST_F(Running, StatusIsAnsweredWhileASlowUpHoldsTheLock) {
  // Two gates: "entered" tells the test that the bring-up has reached the tunnel, and "release"
  // lets it go on. Between them the slow "up" is held at a known point, without relying on sleeps.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  tunnel.onUp = [&](const std::string& conf) {
    // Only the slow configuration passes the gates; a second set_value() on the same promise would
    // throw.
    if (conf != "slow") return;
    entered.set_value();
    released.wait();
  };
  startService();
  auto slowUp = std::async(std::launch::async, [] { return ipc::Call(request("up", "slow"), 20s); });
  entered.get_future().wait();

  // The 2 s limit is the check: if "status" needed the lock held by the slow "up", it would time
  // out, as nothing has released that one yet.
  auto status = ipc::Call(request("status"), 2s);
  EXPECT_TRUE(status.ok()) << status.error.text;
  EXPECT_TRUE(ipc::Call(request("upstate"), 2s).ok());
  // "down" waits for the bring-up to finish, then takes the tunnel down.
  auto down = std::async(std::launch::async, [] { return ipc::Call(request("down"), 20s); });
  // Still unanswered after 200 ms, so "down" is queued behind the bring-up and has not overtaken
  // it. The order of the recorded calls confirms this below.
  EXPECT_EQ(down.wait_for(200ms), std::future_status::timeout);

  release.set_value();
  auto up = slowUp.get();
  ASSERT_TRUE(up.ok()) << up.error.text;
  EXPECT_TRUE(up.value.error.empty());
  ASSERT_TRUE(down.get().ok());
  auto calls = tunnel.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Up");
  EXPECT_EQ(calls[1].op, "Down");
  EXPECT_FALSE(service->load().want);
}

// Names that never resolve: each "up" looks its name up before the state lock, a newer
// request makes the pending ones give up, and "down", "status" and the guard never wait on them.
TEST_F(Running, LookupsThatNeverEndHoldBackNeitherDownNorStatusNorTheGuard) {
  std::atomic<int> looking{0}, gaveUp{0};
  tunnel.onPrepare = [&](const std::string& conf, const std::string&, const std::function<bool()>& cancelled) {
    if (!conf.starts_with("never")) return false;
    looking++;
    while (!cancelled()) std::this_thread::sleep_for(1ms);
    gaveUp++;
    looking--;
    return true;
  };
  startService();
  constexpr int kUps = 16;
  std::vector<std::future<quarlo::Result<ipc::Resp>>> ups;
  for (int i = 0; i < kUps; i++) {
    ups.push_back(std::async(std::launch::async, [i] { return ipc::Call(request("up", "never" + std::to_string(i)), 30s); }));
    // One at a time into its lookup, so each later one replaces the one before.
    while (looking.load() != 1 || gaveUp.load() != i) std::this_thread::sleep_for(1ms);
  }
  auto status = ipc::Call(request("status"), 2s);
  EXPECT_TRUE(status.ok()) << status.error.text;
  EXPECT_EQ(looking.load(), 1) << "the last one is still looking";

  auto down = ipc::Call(request("down"), 2s);
  ASSERT_TRUE(down.ok()) << down.error.text;
  EXPECT_TRUE(down.value.error.empty()) << down.value.error;
  for (auto& up : ups) {
    auto r = up.get();
    ASSERT_TRUE(r.ok()) << r.error.text;
    EXPECT_EQ(r.value.error, kErrSuperseded);
  }
  EXPECT_EQ(gaveUp.load(), kUps);
  // None of them reached the tunnel: "down" was the only thing done to it.
  auto calls = tunnel.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Down");
  EXPECT_FALSE(service->load().want);
}

TEST_F(Running, TwoHundredClientsAtOnceAllGetTheirAnswer) {
  tunnel.setRunning("kiv", Clock::now());
  startService();
  constexpr int kClients = 200;
  // "ready" is a starting gate: each thread counts itself in and spins until all 200 are there, so
  // the calls begin close together instead of one after another as the threads are created.
  std::atomic<int> ready{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      ready++;
      while (ready.load() < kClients) std::this_thread::yield();
      // Every tenth client, 20 of the 200, asks for the update state and the other 180 for the
      // status. Each kind is checked for its own content, so an answer that reached the wrong
      // client would not be counted.
      auto r = ipc::Call(request(i % 10 == 0 ? "upstate" : "status"), 30s);
      if (r.ok() && (i % 10 == 0 ? r.value.upd == "get 0.50" : !r.value.stats.empty())) answered++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

TEST_F(Running, FailingHandlerClosesOnlyItsConnection) {
  // Runs inside the service's handler for "up". The thrown int is no std::exception, so a handler
  // that caught only that type would let it escape.
  tunnel.onUp = [](const std::string& conf) {
    if (conf == "throw") throw std::runtime_error("bring-up failed badly");
    if (conf == "throw-int") throw 7;
  };
  startService();
  for (const char* conf : {"throw", "throw-int"}) {
    auto r = ipc::Call(request("up", conf), 5s);
    EXPECT_FALSE(r.ok()) << conf;  // closed without an answer
    // "Not running" would mean that nobody served the channel. The connection has to be accepted
    // first and then closed, which is a different error.
    EXPECT_NE(r.error.code, ipc::kNotRunning);
  }
  // The lock was released and the service still serves.
  auto r = ipc::Call(request("up", "fine", "1"), 5s);
  ASSERT_TRUE(r.ok()) << r.error.text;
  EXPECT_TRUE(r.value.error.empty());
  EXPECT_EQ(service->load().conf, "fine");
}

TEST_F(Running, BadInputGetsNoAnswerAndChangesNothing) {
  startService();
  // Puts a known state on disk and one call into the tunnel, so that any effect of the bad input
  // below would show against them.
  ASSERT_TRUE(ipc::Call(request("up", "kept", "1", R"({"s":1})"), 5s).ok());
  const std::string before = stateText();
  const size_t callsBefore = tunnel.calls().size();
  ASSERT_FALSE(before.empty());

  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;
  };
  // A "down" request whose text is longer than kMaxRequest; the first case cuts it to exactly that
  // length, without a line feed. Several cases carry "down" on purpose: if one were obeyed, the
  // saved state or the tunnel's calls would change.
  const std::string bigUp = R"({"cmd":"down","conf":")" + std::string(ipc::kMaxRequest, 'x');
  for (const Case& c : std::vector<Case>{
           {"exactly the limit without a line feed", bigUp.substr(0, ipc::kMaxRequest), false},
           {"cut off before the line feed", R"({"cmd":"down"})", true},
           {"not JSON", "down\n", false},
           {"cmd of the wrong type", R"({"cmd":["down"]})" "\n", false},
           {"cmd of the wrong type, number", R"({"cmd":1,"conf":"x"})" "\n", false},
       }) {
    SCOPED_TRACE(c.name);
    auto raw = RawConn::open(channel);
    ASSERT_TRUE(raw);
    raw->send(c.bytes);
    // Tells the service that no more bytes will come, so it sees the end of the request before a
    // line feed. In the other cases the sending side stays open and the service must close by
    // itself.
    if (c.halfClose) raw->finishSending();
    EXPECT_EQ(raw->readToEnd(5s), "");
    EXPECT_EQ(stateText(), before);
    EXPECT_EQ(tunnel.calls().size(), callsBefore);
  }
}

TEST_F(Running, RestoresTheWantedTunnelAtStartAndKeepsItAtStop) {
  State st;
  st.want = true;
  st.conf = "[Interface]\nAddress = 10.0.0.2/32\n";
  // The blank after the comma is deliberate: the tunnel receives "51820,443", while the file keeps
  // the text as it was saved.
  st.ports = "51820, 443";
  StateFile(dir / "state").save(st);
  const std::string before = stateText();
  // What a killed run leaves behind.
  ASSERT_TRUE(platform::testing::leaveStaleChannel(channel));
  startService();
  // The restore runs beside the accept loop; give it a moment.
  for (int i = 0; i < 100 && tunnel.calls().empty(); i++) std::this_thread::sleep_for(10ms);
  // Stopped before the calls are read, because the second expected call, "Down", is made on the
  // way out.
  stopService();

  auto calls = tunnel.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Up");
  EXPECT_EQ(calls[0].conf, st.conf);
  EXPECT_EQ(calls[0].arg, "51820,443");
  EXPECT_EQ(calls[1].op, "Down");
  // Ending the service takes the tunnel down but leaves "want" true in the file, so the next start
  // restores it. The "down" command differs: it saves "want" as false.
  EXPECT_EQ(stateText(), before);
  EXPECT_EQ(updater.relaunched, 1);
  EXPECT_EQ(ipc::Call(request("status"), 1s).error.code, ipc::kNotRunning);
}

TEST_F(Running, StopEndsConnectionsThatSendNothing) {
  startService();
  // A connected client that never sends a byte leaves its handler waiting for a request; the stop
  // must break that wait.
  auto idle = RawConn::open(channel);
  ASSERT_TRUE(idle);
  auto started = std::chrono::steady_clock::now();
  stopService();  // does not wait out the client's 60 s
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Serve, ChannelThatCannotBeCreatedIsTheError) {
  TempDir dir("svc-serve-bad");
  const std::string channel = platform::testing::channelIn(dir);
  auto blocker = platform::testing::ChannelBlocker::at(channel);
  platform::testing::setEnv("QUARLO_PIPE", channel);
  FakeTunnel tunnel([] { return Clock::now(); });
  FakeUpdater updater;
  Service service(tunnel, updater, StateFile(dir / "state"), quietGuard());
  StopSignal stop;
  // Called on the test's own thread, and nobody raises the stop, so a serve() that waited despite
  // the failed channel would hang here.
  quarlo::Error e = service.serve(stop);  // returns at once, without a stop
  platform::testing::unsetEnv("QUARLO_PIPE");
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(blocker->intact());
  EXPECT_TRUE(tunnel.calls().empty());
}

}  // namespace
}  // namespace svc
