#include "child_service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace platform::child {
namespace {

namespace fs = std::filesystem;

class ChildManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in service: records its argument and environment, then waits to be stopped.
    script_ = (dir_ / "svc.sh").string();
    // The exec keeps the process ID, so a signal to the started process reaches sleep itself, with
    // no shell in between; 30 seconds bound the life of a forgotten one.
    std::ofstream(script_) << "#!/bin/sh\necho \"$1 $MARK\" > \"$(dirname \"$0\")/ran\"\nexec sleep 30\n";
    fs::permissions(script_, fs::perms::owner_all);
  }
  // Errors are passed over here: a test may have removed the service already, or not have created
  // it.
  void TearDown() override {
    if (auto m = connect(dir_.string()); m.ok()) {
      if (auto s = m.value->open("quarlo", ServiceAccess::full); s.ok()) s.value->stop();
    }
  }
  std::string log() {
    std::ifstream in(dir_ / "calls.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Polls up to 100 times, 50 ms apart, so for about 5 seconds, and returns the last state seen so
  // that a failed comparison shows it.
  static ServiceState waitFor(Service& s, ServiceState want) {
    ServiceState st = ServiceState::Unknown;
    for (int i = 0; i < 100; ++i) {
      auto q = s.query();
      st = q.ok() ? q.value : ServiceState::Unknown;
      if (st == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
  }
  // Declared before dir_, which is initialised from it.
  const platform::testing::TempDir tmp_{"scm"};
  const fs::path& dir_ = tmp_.path();
  std::string script_;
};

TEST_F(ChildManagerTest, MissingFolderIsAnUnreachableManager) {
  EXPECT_FALSE(connect((dir_ / "absent").string()).ok());
  EXPECT_FALSE(connect("").ok());
}

TEST_F(ChildManagerTest, LifecycleOfARegisteredService) {
  auto m = connect(dir_.string());
  ASSERT_TRUE(m.ok()) << m.error.text;
  auto missing = m.value->open("quarlo", ServiceAccess::queryStart);
  EXPECT_EQ(missing.error.code, kServiceDoesNotExist);

  ServiceSpec spec;
  spec.name = "quarlo";
  spec.binaryPath = script_;
  auto created = m.value->create(spec);
  ASSERT_TRUE(created.ok()) << created.error.text;
  EXPECT_EQ(m.value->create(spec).error.code, 1073) << "a second create must not replace the first";

  auto svc = m.value->open("quarlo", ServiceAccess::queryStart);
  ASSERT_TRUE(svc.ok()) << svc.error.text;
  EXPECT_EQ(svc.value->query().value, ServiceState::Stopped);
  EXPECT_TRUE(svc.value->stop()) << "stopping a stopped service is an error, as on Windows";

  ::setenv("MARK", "inherited", 1);
  ASSERT_FALSE(svc.value->start());
  EXPECT_EQ(waitFor(*svc.value, ServiceState::Running), ServiceState::Running);
  EXPECT_TRUE(svc.value->start()) << "already running";
  // The shell creates the file before echo writes its line: wait for the whole line.
  std::string ran;
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(dir_ / "ran");
    // getline reaches the end of the file only when the newline is still missing, so eof here
    // means half a line.
    if (std::getline(in, ran) && !in.eof()) break;
    ran.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ran, "run inherited");

  ASSERT_FALSE(svc.value->stop());
  EXPECT_EQ(waitFor(*svc.value, ServiceState::Stopped), ServiceState::Stopped);

  spec.binaryPath = "/elsewhere/svc";
  EXPECT_FALSE(svc.value->reconfigure(spec));
  std::string reg;
  std::getline(std::ifstream(dir_ / "quarlo.svc"), reg);
  EXPECT_EQ(reg, "/elsewhere/svc");

  ASSERT_FALSE(svc.value->remove());
  EXPECT_EQ(m.value->open("quarlo", ServiceAccess::full).error.code, kServiceDoesNotExist);

  const std::string calls = log();
  // Checks presence, not order or count.
  for (const char* line : {"open quarlo\n", "create quarlo ", "query quarlo\n", "start quarlo\n", "stop quarlo\n",
                           "reconfigure quarlo /elsewhere/svc\n", "remove quarlo\n"})
    EXPECT_NE(calls.find(line), std::string::npos) << line << "\n" << calls;
}

}  // namespace
}  // namespace platform::child
