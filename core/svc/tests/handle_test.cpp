// The commands as the handler executes them, on a fixed clock and a real state file.
#include <gtest/gtest.h>

#include "fakes.h"

namespace svc {
namespace {

using testing::FakeTunnel;
using testing::FakeUpdater;
using testing::TempDir;
using ipc::testing::request;

// Sends requests straight to Service::handle() and checks three things: the reply, the calls that
// reached the fake tunnel, and the state left in the file. The clock stands still, so period ends
// can be compared as exact numbers. Tests usually put a state in place with stored(), handle one
// request and load the state again. The fake tunnel keeps its calls for the whole test, so loops
// over cases look at the last call or remember the count from before the request.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));
const int64_t kNowSecs = 1'700'000'000;

// The service refers to the tunnel, the updater and the folder, so it is declared after them and
// is destroyed first. Its wait answers false at once, so no test sleeps.
class Handle : public ::testing::Test {
 protected:
  TempDir dir{"svc-handle"};
  FakeTunnel tunnel{[] { return kNow; }};
  FakeUpdater updater;
  Service service{tunnel, updater, StateFile(dir.path().string()),
                  Timing{[] { return kNow; }, [](Clock::duration, const StopSignal&) { return false; }}};

  // Writes a wanted state directly, without a request, so it adds no tunnel call. The ports "1"
  // differ from those the requests send, which shows whether an up replaced them.
  State stored(std::string conf, std::string fb, int64_t until, bool alt) {
    State st;
    st.want = true;
    st.conf = std::move(conf);
    st.ports = "1";
    st.fb = std::move(fb);
    st.fb_until = until;
    st.fb_alt = alt;
    service.save(st);
    return st;
  }
};

// The stored period belongs to one exact pair of conf and fb. Both are compared as text, so even a
// trailing line break in conf drops the period and the alternative transport flag.
TEST_F(Handle, UpCarriesTheFallbackPeriodOnlyForTheSameConfAndFb) {
  struct Case {
    const char* name;
    std::string conf, fb;
    bool carried;
  };
  for (const Case& c : std::vector<Case>{
           {"same conf and fb", "A", R"({"alt":{"p":1},"s":1})", true},
           {"fb changed", "A", R"({"alt":{"p":1},"s":2})", false},
           {"conf changed", "A\n", R"({"alt":{"p":1},"s":1})", false},
       }) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case, because the up of the case before has overwritten the file.
    stored("A", R"({"alt":{"p":1},"s":1})", kNowSecs + 1000, true);
    ipc::Resp r = service.handle(request("up", c.conf, "9, 10", c.fb));
    EXPECT_TRUE(r.error.empty()) << r.error;
    State st = service.load();
    EXPECT_TRUE(st.want);
    EXPECT_EQ(st.conf, c.conf);
    // The ports are kept as they were sent, with the space, and not in their split form.
    EXPECT_EQ(st.ports, "9, 10");
    EXPECT_EQ(st.fb_until, c.carried ? kNowSecs + 1000 : 0);
    EXPECT_EQ(st.fb_alt, c.carried);
    // A running fallback period brings the fallback channel up first, with its transport.
    auto last = tunnel.calls().back();
    EXPECT_EQ(last.op, c.carried ? "UpFB" : "Up");
    if (c.carried) {
      // The carried fb_alt flag is what adds use_alt to the record.
      EXPECT_EQ(last.arg, R"({"alt":{"p":1},"s":1,"use_alt":true})");
    }
  }
}

// A hint starts a period of 21600 s from now, unless one is still running for the same conf and
// fb. An end at now + 100 therefore stays, while one at now - 1 is replaced by now + 21600. The
// hint counts only in the exact spelling "hint":"fb", without a space.
TEST_F(Handle, HintStartsTheFallbackPeriod) {
  struct Case {
    const char* name;
    std::string fb;
    int64_t storedUntil;  // stored with the same conf and fb
    int64_t expectUntil;
    const char* firstOp;
  };
  const std::string hint = R"({"hint":"fb","s":1})";
  for (const Case& c : std::vector<Case>{
           {"hint, no period yet", hint, 0, kNowSecs + 21600, "UpFB"},
           {"hint, period ended", hint, kNowSecs - 1, kNowSecs + 21600, "UpFB"},
           {"hint, period still running", hint, kNowSecs + 100, kNowSecs + 100, "UpFB"},
           {"hint with a space is no hint", R"({"hint": "fb"})", 0, 0, "Up"},
           {"another hint value", R"({"hint":"fb2"})", 0, 0, "Up"},
       }) {
    SCOPED_TRACE(c.name);
    stored("A", c.fb, c.storedUntil, false);
    // Calls of earlier cases are still in the list, so the first call of this request is the one
    // at this index.
    size_t before = tunnel.calls().size();
    ipc::Resp r = service.handle(request("up", "A", "", c.fb));
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(service.load().fb_until, c.expectUntil);
    ASSERT_GT(tunnel.calls().size(), before);
    EXPECT_EQ(tunnel.calls()[before].op, c.firstOp);
  }
}

// When the fallback cannot come up but the primary can, the request as a whole succeeds and the
// error is not passed on.
TEST_F(Handle, FailedFallbackFallsBackToThePrimaryWithoutItsError) {
  tunnel.upFbResult = quarlo::Error("нет резервного канала");
  ipc::Resp r = service.handle(request("up", "A", "7", R"({"hint":"fb"})"));
  EXPECT_TRUE(r.error.empty()) << r.error;
  auto calls = tunnel.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "UpFB");
  EXPECT_EQ(calls[1].op, "Up");
  EXPECT_EQ(calls[1].arg, "7");
  // The period is stored although the fallback did not come up.
  EXPECT_EQ(service.load().fb_until, kNowSecs + 21600);
}

// Both ways fail here, and the reply carries the error of the primary, which is tried last. The
// state is written only after a successful bring-up, so the earlier wanted state survives a bad
// request.
TEST_F(Handle, FailingUpAnswersTheErrorAndLeavesTheFileAsItWas) {
  stored("old", R"({"s":1})", kNowSecs + 5, true);
  // Raw bytes are compared rather than loaded values, so a rewrite with any difference would be
  // noticed too.
  const std::string before = testing::readFile(dir / "state.json");
  tunnel.upResult = quarlo::Error("конфигурация: нет секции [Interface]");
  tunnel.upFbResult = quarlo::Error("резерв не поднялся");
  ipc::Resp r = service.handle(request("up", "garbage", "", R"({"hint":"fb"})"));
  EXPECT_EQ(r.error, "конфигурация: нет секции [Interface]");
  EXPECT_EQ(testing::readFile(dir / "state.json"), before);

  // A failure with no text is still a failure.
  tunnel.upResult = quarlo::Error("", 87);
  // The client sees a failure by the text of the reply, so an error that has only a code must
  // still be given some text.
  EXPECT_FALSE(service.handle(request("up", "x")).error.empty());
  EXPECT_EQ(testing::readFile(dir / "state.json"), before);
}

// The conf and the period stay stored, so a later up with the same conf and fb can pick the period
// up again.
TEST_F(Handle, DownClearsOnlyWant) {
  stored("A", R"({"s":1})", kNowSecs + 5, true);
  ipc::Resp r = service.handle(request("down"));
  EXPECT_EQ(ipc::encodeResp(r), "{}");
  State st = service.load();
  EXPECT_FALSE(st.want);
  EXPECT_EQ(st.conf, "A");
  EXPECT_EQ(st.fb_until, kNowSecs + 5);
  ASSERT_EQ(tunnel.calls().size(), 1u);
  EXPECT_EQ(tunnel.calls()[0].op, "Down");
}

TEST_F(Handle, QueriesAndUnknownCommands) {
  // Set directly on the fake, which records no call, so the check for an empty list at the end
  // still holds.
  tunnel.setRunning("kiv", kNow);
  tunnel.setLastError("устройство: ошибка");
  ipc::Resp status = service.handle(request("status"));
  EXPECT_NE(status.stats.find("last_handshake_time_sec="), std::string::npos);
  EXPECT_EQ(status.last, "устройство: ошибка");

  ipc::Req update = request("update");
  update.pid = 4242;
  EXPECT_EQ(ipc::encodeResp(service.handle(update)), "{}");
  EXPECT_EQ(updater.pids, std::vector<uint32_t>{4242});
  EXPECT_EQ(service.handle(request("upstate")).upd, "get 0.50");

  // Command names are compared whole and with case, and an empty name is unknown like the others.
  for (const char* cmd : {"", "UP", "restart"}) {
    EXPECT_EQ(service.handle(request(cmd)).error, "неизвестная команда") << cmd;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));  // queries write nothing
  EXPECT_TRUE(tunnel.calls().empty());
}

}  // namespace
}  // namespace svc
