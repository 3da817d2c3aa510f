// libkiv.so as the app loads it, against the real service, a scripted service speaking the
// real protocol, and a channel squatted by an ordinary user.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "../messages.h"
#include "kiv_fixture.h"
#include "nlohmann/json.hpp"

namespace {

using namespace kivtest;

// Checks the library's symbol table, then calls its exports against services whose answers are
// known. Scripted answers show how a reply turns into a return value, a text and the last error,
// which outlives the call that set it; that is why many tests first plant a known error and then
// watch whether it changes. The remaining tests cover a channel held by another user, an absent
// manager, and the real service, whose direct answers serve as the expected values.
TEST(KivLibrary, ExportsExactlyTheSevenFunctions) {
  FILE* p = ::popen("nm -D --defined-only '" KIV_LIBRARY "'", "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    // When nothing but line ends is left, find_last_not_of gives npos, and npos + 1 is 0, so the
    // whole text is erased. The next line relies on the same wrap when there is no space. A line
    // ending in " T kivOn" yields "kivOn".
    l.erase(l.find_last_not_of("\r\n") + 1);
    names.insert(l.substr(l.rfind(' ') + 1));
  }
  // The exit status tells a failed nm from a library that exports nothing.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"kivOn", "kivOff", "kivGet", "kivUpdate", "kivUpdState", "kivError",
                                          "kivFree"}));
}

class KivScripted : public ::testing::Test {
 protected:
  // The members are built in declaration order, so socket_ exists before the service that listens
  // on it. Destruction runs the other way and unloads the library before the service stops.
  KivScripted() : dir_("kiv"), socket_(dir_ / "quarlo.sock"), svc_(socket_), kiv_(KIV_LIBRARY) {
    useChannel(socket_);
  }
  void answer(const std::string& cmd, ipc::Resp r) { svc_.answer(cmd, std::move(r)); }
  static ipc::Resp err(std::string e) {
    ipc::Resp r;
    r.error = std::move(e);
    return r;
  }
  // Needs at least one earlier request, since back() on an empty list is undefined. Comparing
  // parsed JSON makes the order of the keys irrelevant.
  nlohmann::json lastRequest() { return nlohmann::json::parse(svc_.requests().back()); }

  TempDir dir_;
  std::string socket_;
  ScriptedService svc_;
  Kiv kiv_;
};

TEST_F(KivScripted, OnSendsOnlyTheFieldsItWasGiven) {
  answer("up", {});
  ASSERT_EQ(kiv_.on("[Interface]\n", nullptr, nullptr), 0);
  EXPECT_EQ(lastRequest(), (nlohmann::json{{"cmd", "up"}, {"conf", "[Interface]\n"}}));
  // A null argument leaves its key out of the request altogether, rather than sending an empty
  // text.
  ASSERT_EQ(kiv_.on(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lastRequest(), (nlohmann::json{{"cmd", "up"}}));
  ASSERT_EQ(kiv_.on("c", "51820,51821", "{\"hint\":\"fb\"}"), 0);
  EXPECT_EQ(lastRequest(),
            (nlohmann::json{{"cmd", "up"}, {"conf", "c"}, {"ports", "51820,51821"}, {"fb", "{\"hint\":\"fb\"}"}}));
  EXPECT_EQ(kiv_.error(), "");
}

TEST_F(KivScripted, LastErrorIsSetByFailuresAndClearedOnlyByASuccessfulOn) {
  const std::string refused = "Ошибка конфигурации: нет ключа\nвторая строка «как есть»";
  // The line break, the quotes and the Cyrillic letters must all survive the JSON round trip
  // unchanged.
  answer("up", err(refused));
  EXPECT_EQ(kiv_.on("x", nullptr, nullptr), -1);
  EXPECT_EQ(kiv_.error(), refused);
  EXPECT_EQ(lastRequest()["cmd"], "up");

  struct Step {
    const char* name;
    std::function<void()> run;
    std::string wantError;
  };
  ipc::Resp running;
  running.stats = "listen_port=51820\nlast_handshake_time_sec=0\n";
  // This reply carries both stats and last. With stats present the reason is ignored, while
  // noTunnel below has only the reason, and there it becomes the error.
  running.last = "старая ошибка";
  ipc::Resp noTunnel;
  noTunnel.last = "не удалось поднять туннель";
  ipc::Resp progress;
  progress.upd = "загрузка 42%";

  // The order matters: each step starts with the error the previous one left. The first refusal
  // lasts through five steps, two later failures replace it in turn, and only then does a
  // successful kivOn clear it.
  const std::vector<Step> steps = {
      {"status with a tunnel keeps the error", [&] {
         answer("status", running);
         EXPECT_EQ(kiv_.get(), running.stats);
       }, refused},
      {"down keeps the error", [&] {
         answer("down", {});
         kiv_.off();
       }, refused},
      {"update started keeps the error", [&] {
         answer("update", {});
         EXPECT_EQ(kiv_.update(), 0);
       }, refused},
      {"an older service's update keeps the error", [&] {
         answer("update", err(kiv::kUnknownCommand));
         // An unknown command is told apart from a refusal: it returns 1 instead of -1 and sets no
         // error.
         EXPECT_EQ(kiv_.update(), 1);
       }, refused},
      {"upstate keeps the error", [&] {
         answer("upstate", progress);
         EXPECT_EQ(kiv_.updState(), "загрузка 42%");
       }, refused},
      {"status without a tunnel gives its reason", [&] {
         answer("status", noTunnel);
         EXPECT_EQ(kiv_.get(), "");
       }, "не удалось поднять туннель"},
      {"a refused update gives its reason", [&] {
         answer("update", err("обновление уже идёт"));
         EXPECT_EQ(kiv_.update(), -1);
       }, "обновление уже идёт"},
      {"a successful on clears it", [&] {
         answer("up", {});
         EXPECT_EQ(kiv_.on("x", "1", "f"), 0);
       }, ""},
      {"an empty status leaves it empty", [&] {
         // The default reply has neither stats nor last, so there is no reason to report.
         answer("status", {});
         EXPECT_EQ(kiv_.get(), "");
       }, ""},
  };
  for (const auto& s : steps) {
    s.run();
    EXPECT_EQ(kiv_.error(), s.wantError) << s.name;
  }
}

TEST_F(KivScripted, ServiceThatTakesTheRequestButNeverAnswersEndsInNoAnswer) {
  // Plants a different error first, so the later text can only come from the silent service. This
  // call also accounts for the first of the two requests counted below.
  answer("up", err("метка"));
  ASSERT_EQ(kiv_.on("x", nullptr, nullptr), -1);
  svc_.mute(true);
  // "status" has the shortest limit (3 s); the call must come back on its own with the message.
  EXPECT_EQ(kiv_.get(), "");
  EXPECT_EQ(kiv_.error(), kiv::kNoAnswer);
  EXPECT_EQ(svc_.requests().size(), 2u) << "one request, not repeated: the service is running";
}

TEST_F(KivScripted, SixteenThreadsCallingEveryExportAtOnce) {
  // Every kivOn is refused, so none clears the error. Each thread makes this call before reading
  // the error, and so expects the same text however the threads interleave.
  answer("up", err("отказ"));
  ipc::Resp st;
  st.stats = "rx_bytes=1\n";
  answer("status", st);
  answer("down", {});
  answer("update", err(kiv::kUnknownCommand));
  ipc::Resp up;
  up.upd = "готово";
  answer("upstate", up);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (kiv_.on(t % 2 ? "conf" : nullptr, nullptr, "fb") != -1) ++wrong;
        kiv_.off();
        if (kiv_.get() != "rx_bytes=1\n") ++wrong;
        if (kiv_.update() != 1) ++wrong;
        if (kiv_.updState() != "готово") ++wrong;
        if (kiv_.error() != "отказ") ++wrong;
        // Freeing null must be harmless, and it sends no request.
        kiv_.free(nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Five exports send one request each per round: 16 threads times 10 rounds times 5 is 800.
  // kivError and kivFree stay inside the library.
  EXPECT_EQ(svc_.requests().size(), 16u * 10u * 5u);
}

TEST(KivSquatted, ChannelHeldByAnotherUserFailsEveryExportAndHearsNothing) {
  TempDir dir("kivsq");
  const std::string good = dir / "good.sock";
  const std::string bad = dir / "bad.sock";
  ScriptedService svc(good);
  Squatter squatter(dir.path().string(), bad);
  Kiv kiv(KIV_LIBRARY);

  const std::vector<std::pair<const char*, std::function<void()>>> exports = {
      {"kivOn", [&] { EXPECT_EQ(kiv.on("[Interface]\nPrivateKey = secret\n", "1", "{}"), -1); }},
      {"kivOff", [&] { kiv.off(); }},
      {"kivGet", [&] { EXPECT_EQ(kiv.get(), ""); }},
      {"kivUpdate", [&] { EXPECT_EQ(kiv.update(), -1); }},
      {"kivUpdState", [&] { EXPECT_EQ(kiv.updState(), ""); }},
  };
  ipc::Resp marker;
  marker.error = "метка";
  svc.answer("up", marker);
  // Before each export a refused kivOn on the good channel resets the error to the marker. Without
  // it, the message left by one export would hide that the next one set none.
  for (const auto& [name, run] : exports) {
    useChannel(good);
    ASSERT_EQ(kiv.on("x", nullptr, nullptr), -1);
    ASSERT_EQ(kiv.error(), "метка");
    useChannel(bad);
    run();
    EXPECT_EQ(kiv.error(), kiv::kNoAnswer) << name;
  }
  EXPECT_EQ(squatter.bytesReceived(), 0) << "the configuration must never reach a squatter";
}

TEST(KivNoManager, NoServiceAndNoSystemdMeansTheManagerIsUnavailable) {
  TempDir dir("kivnm");
  useChannel(dir / "absent.sock");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir / "no-bus").c_str(), 1);
  Kiv kiv(KIV_LIBRARY);
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), kiv::kManagerUnavailable);
  // The second call must fail by itself as well, with the same message, even though the first
  // already found no manager.
  EXPECT_EQ(kiv.on("c", nullptr, nullptr), -1);
  EXPECT_EQ(kiv.error(), kiv::kManagerUnavailable);
}

#ifdef QUARLO_SERVICE_BINARY
class KivRealService : public ::testing::Test {
 protected:
  KivRealService()
      : dir_("kivreal"), svc_(QUARLO_SERVICE_BINARY, dir_ / "quarlo.sock", dir_ / "state"),
        kiv_(KIV_LIBRARY) {}
  TempDir dir_;
  RealService svc_;
  Kiv kiv_;
};

TEST_F(KivRealService, StatusWithoutATunnelIsEmpty) {
  ASSERT_TRUE(svc_.answering());
  EXPECT_EQ(kiv_.get(), "");
  EXPECT_EQ(kiv_.error(), "");
}

TEST_F(KivRealService, OnPassesTheServicesAnswerThroughUnchanged) {
  ASSERT_TRUE(svc_.answering());
  // Whatever the service makes of this configuration, the library must report exactly that.
  const char* conf = "это не конфигурация";
  ipc::Req req;
  req.cmd = "up";
  req.conf = conf;
  // Asks the service directly first, so its own words become the expected value and the test does
  // not depend on their exact wording.
  auto direct = ipc::Call(req, std::chrono::seconds(10));
  ASSERT_TRUE(direct.ok()) << direct.error.text;
  const std::string said = direct.value.error;
  EXPECT_FALSE(said.empty()) << "the tunnel module refuses a text that is no configuration";

  // The emptiness check above does not stop the test, so the expected return value follows from
  // the answer actually received.
  EXPECT_EQ(kiv_.on(conf, nullptr, nullptr), said.empty() ? 0 : -1);
  EXPECT_EQ(kiv_.error(), said);
  kiv_.off();
  EXPECT_EQ(kiv_.error(), said) << "a successful down leaves the message";
  EXPECT_EQ(kiv_.updState(), "");
}

TEST(KivRealServiceWanted, StatusWithoutATunnelButWithAReasonSetsTheError) {
  TempDir dir("kivwant");
  const std::string state = dir / "state";
  std::filesystem::create_directories(state);
  // Wanted, but the stored configuration cannot come up: the restore fails and says why.
  std::ofstream(state + "/state.json") << "{\"want\":true,\"conf\":\"не конфигурация\",\"ports\":\"\"}";
  // The state file must be complete before this line, because the service starts here and restores
  // from it.
  RealService svc(QUARLO_SERVICE_BINARY, dir / "quarlo.sock", state);
  ASSERT_TRUE(svc.answering());
  ipc::Req req;
  req.cmd = "status";
  ipc::Resp direct;
  // The service can answer before its restore has failed, so this polls until a reason appears. It
  // pauses 20 ms between at most 100 calls, about two seconds plus the time of the calls.
  for (int i = 0; i < 100 && direct.last.empty(); ++i) {
    auto r = ipc::Call(req, std::chrono::seconds(3));
    ASSERT_TRUE(r.ok()) << r.error.text;
    direct = r.value;
    if (direct.last.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(direct.last.empty());
  // With stats present kivGet would return them and leave the error alone, so the checks below
  // need a status without a tunnel.
  ASSERT_TRUE(direct.stats.empty());

  Kiv kiv(KIV_LIBRARY);
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), direct.last);
}
#endif

}  // namespace
