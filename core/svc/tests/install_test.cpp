// install and uninstall against a real (child-process) manager, with the real service program
// as the registered binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child_service_manager.h"
#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "svc/install.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::testing::answers;

// Installs and uninstalls the real service program through a manager that keeps its data in a
// temporary folder, then checks what it was asked, whether the service answers and what is left on
// disk. SetUp points the service and the client at a socket and a data folder inside that folder,
// through the environment. Each calls() empties the manager's log, so a test sees just the
// requests made since it last looked. TearDown stops a service that is still registered, before
// the folder goes away.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "scm");
    data_ = (dir_ / "data").string();
    ::setenv("QUARLO_PIPE", (dir_ / "quarlo.sock").c_str(), 1);
    ::setenv("STATE_DIRECTORY", data_.c_str(), 1);
    auto m = platform::child::connect((dir_ / "scm").string());
    ASSERT_TRUE(m.ok());
    manager_ = std::move(m.value);
  }
  void TearDown() override {
    if (auto s = manager_->open("quarlo", platform::ServiceAccess::full); s.ok()) {
      s.value->stop();
      // Waits for the stop to finish, so that the service is not still using the folder when it is
      // deleted.
      svc::waitStopped(*s.value);
    }
  }
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "scm" / "calls.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.rfind("query ", 0) != 0) out.push_back(l);  // the waits' queries vary in number
    // A missing log is no error here: the result is empty and the removal does nothing.
    fs::remove(dir_ / "scm" / "calls.log");
    return out;
  }
  // Empty when there is no pid file.
  std::string pid() {
    std::ifstream in(dir_ / "scm" / "quarlo.pid");
    std::string p;
    in >> p;
    return p;
  }

  // Declared before dir_, which refers into it, and before manager_, so the folder outlives both.
  const platform::testing::TempDir tmp_{"install"};
  const fs::path& dir_ = tmp_.path();
  std::string data_;
  std::unique_ptr<platform::ServiceManager> manager_;
};

// An Error counts as true when something failed, so ASSERT_FALSE means success. Both installs send
// a stop before the start: on the first it finds nothing running, on the second it makes the new
// registration take effect.
TEST_F(InstallTest, InstallCreatesAndStartsThenReinstallRestarts) {
  const std::string bin = QUARLO_SERVICE_BINARY;
  ASSERT_FALSE(svc::install(*manager_, bin)) << "first install";
  EXPECT_EQ(calls(), (std::vector<std::string>{"open quarlo", "create quarlo " + bin, "stop quarlo", "start quarlo"}));
  ASSERT_TRUE(answers());
  // Read after the service has answered, so the number belongs to a running process.
  const std::string first = pid();

  ASSERT_FALSE(svc::install(*manager_, bin)) << "second install";
  EXPECT_EQ(calls(), (std::vector<std::string>{"open quarlo", "reconfigure quarlo " + bin, "stop quarlo",
                                               "start quarlo"}));
  ASSERT_TRUE(answers());
  EXPECT_NE(pid(), first) << "the running service is replaced by a fresh start";
}

TEST_F(InstallTest, UninstallStopsRemovesAndDeletesTheDataFolder) {
  ASSERT_FALSE(svc::install(*manager_, QUARLO_SERVICE_BINARY));
  ASSERT_TRUE(answers());
  fs::create_directories(fs::path(data_) / "update");
  std::ofstream(fs::path(data_) / "state.json") << "{\"want\":false,\"conf\":\"\",\"ports\":\"\"}";
  std::ofstream(fs::path(data_) / "update" / "quarlo-setup.exe") << "x";
  // Drops the requests of the install, so the next look shows those of the uninstall alone.
  calls();

  ASSERT_FALSE(svc::uninstall(*manager_, data_));
  EXPECT_EQ(calls(), (std::vector<std::string>{"open quarlo", "stop quarlo", "remove quarlo"}));
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(manager_->open("quarlo", platform::ServiceAccess::full).error.code, platform::kServiceDoesNotExist);
  ipc::Req status;
  status.cmd = "status";
  // The registration being gone does not prove that the process has ended, so the channel is asked
  // as well.
  EXPECT_EQ(ipc::Call(status, 1s).error.code, ipc::kNotRunning) << "the service is down";
}

// The absence of the service is a success, not an error, and the data folder is then left alone.
TEST_F(InstallTest, UninstallWithoutAServiceTouchesNothing) {
  fs::create_directories(data_);
  std::ofstream(fs::path(data_) / "state.json") << "{}";
  ASSERT_FALSE(svc::uninstall(*manager_, data_));
  EXPECT_EQ(calls(), (std::vector<std::string>{"open quarlo"}));
  EXPECT_TRUE(fs::exists(fs::path(data_) / "state.json"));
}

TEST(ServiceSpec, RegistrationValues) {
  const auto s = svc::serviceSpec("/opt/quarlo/quarlo-service");
  EXPECT_EQ(s.name, "quarlo");
  EXPECT_EQ(s.displayName, "Quarlo");
  EXPECT_EQ(s.description, "Подключение Quarlo");
  EXPECT_EQ(s.binaryPath, "/opt/quarlo/quarlo-service");
  EXPECT_EQ(s.restartFirst, std::chrono::seconds(5));
  EXPECT_EQ(s.restartLater, std::chrono::seconds(30));
  // 86400 s is one day.
  EXPECT_EQ(s.resetAfter, std::chrono::seconds(86400));
  EXPECT_TRUE(s.usersMayStart);
}

}  // namespace
