// The start-and-wait path: the library built with the child-process manager, so each answer of
// a service manager (unreachable, no such service, started, never answering) happens for real.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../messages.h"
#include "child_service_manager.h"
#include "kiv_fixture.h"

namespace {

using namespace kivtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary folder holding its own channel, state folder and manager
// folder, and passes the last two on through environment variables. A test may register a program
// under the name quarlo, then calls an export and compares its return value, the error text and
// the lines the manager wrote to calls.log. The destructor stops the service while the folders
// still exist, since its body runs before the members are destroyed.
class KivStart : public ::testing::Test {
 protected:
  KivStart() : dir_("kivstart"), scm_(dir_ / "scm"), kiv_(KIV_TESTSCM_LIBRARY) {
    fs::create_directories(scm_);
    useChannel(dir_ / "quarlo.sock");
    ::setenv("STATE_DIRECTORY", (dir_ / "state").c_str(), 1);
    ::setenv(platform::child::kFolderVariable, scm_.c_str(), 1);
  }
  ~KivStart() override {
    // Whatever the manager started goes down with the test.
    if (auto m = platform::child::connect(scm_); m.ok()) {
      if (auto s = m.value->open("quarlo", platform::ServiceAccess::full); s.ok()) {
        s.value->stop();
        // Waits up to 200 times 25 ms, about five seconds, for the stop to take effect. A failed
        // query ends the wait too, so teardown cannot hang.
        for (int i = 0; i < 200; ++i) {
          auto q = s.value->query();
          if (!q.ok() || q.value == platform::ServiceState::Stopped) break;
          std::this_thread::sleep_for(25ms);
        }
      }
    }
  }
  void install(const std::string& binary) {
    auto m = platform::child::connect(scm_);
    ASSERT_TRUE(m.ok());
    platform::ServiceSpec spec;
    spec.name = "quarlo";
    spec.binaryPath = binary;
    ASSERT_TRUE(m.value->create(spec).ok());
  }
  // Counts whole-line matches. A log that does not exist reads as no lines, so the result is 0
  // when the manager was never asked for anything.
  int count(const std::string& line) {
    std::ifstream in(scm_ + "/calls.log");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

  // Declared before scm_, whose initializer uses it, and so destroyed last, after the library is
  // unloaded.
  TempDir dir_;
  std::string scm_;
  Kiv kiv_;
};

TEST_F(KivStart, ManagerUnreachable) {
  ::setenv(platform::child::kFolderVariable, (dir_ / "no-manager").c_str(), 1);
  EXPECT_EQ(kiv_.get(), "");
  EXPECT_EQ(kiv_.error(), kiv::kManagerUnavailable);
}

TEST_F(KivStart, ServiceNotInstalled) {
  EXPECT_EQ(kiv_.update(), -1);
  EXPECT_EQ(kiv_.error(), kiv::kNotInstalled);
  EXPECT_EQ(count("start quarlo"), 0);
}

TEST_F(KivStart, ServiceThatNeverAnswersGivesUpAfterSixtyAttempts) {
  const std::string silent = dir_ / "silent.sh";
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is run. With exec, sleep replaces the shell and the service stays a single process.
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(silent, fs::perms::owner_all);
  install(silent);
  EXPECT_EQ(kiv_.on("c", nullptr, nullptr), -1);
  EXPECT_EQ(kiv_.error(), kiv::kWontStart);
  EXPECT_EQ(count("start quarlo"), 1);
  // One start and then one query per attempt: the wait only watches the state and does not ask for
  // a second start.
  EXPECT_EQ(count("query quarlo"), 60);
}

#ifdef QUARLO_SERVICE_BINARY
TEST_F(KivStart, StoppedServiceIsStartedByTheFirstCall) {
  install(QUARLO_SERVICE_BINARY);
  EXPECT_EQ(kiv_.get(), "");
  // kivGet also returns an empty text on failure, so only the empty error shows that the service
  // answered.
  EXPECT_EQ(kiv_.error(), "");
  EXPECT_EQ(count("start quarlo"), 1);
  // It keeps running and answers the next call without another start.
  EXPECT_EQ(kiv_.get(), "");
  EXPECT_EQ(count("start quarlo"), 1);
}

TEST_F(KivStart, SixteenFirstCallsAtOnceAllGetTheirAnswer) {
  install(QUARLO_SERVICE_BINARY);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      if (kiv_.get() != "") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // A failure in one thread would stay visible here, because kivGet never clears the last error.
  EXPECT_EQ(kiv_.error(), "") << "no call failed";
  // A lower bound, since several threads may each ask for a start before the service answers the
  // first.
  EXPECT_GE(count("start quarlo"), 1);
  // Every later call finds the one service that runs.
  EXPECT_EQ(kiv_.get(), "");
  EXPECT_EQ(kiv_.error(), "");
}
#endif

}  // namespace
