// install and uninstall through the systemd backend's real bus calls, against the fake manager
// on a private bus, which runs the real service program the way systemd would (notify unit).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_systemd_bus.h"
#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "svc/install.h"
#include "systemd_service_manager.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The method calls in order, without what the fake saw of the service's own life.
std::string methods(const std::string& calls) {
  std::string out;
  size_t pos = 0;
  while (pos < calls.size()) {
    size_t end = calls.find('\n', pos);
    std::string line = calls.substr(pos, end - pos);
    if (line.rfind("notify ", 0) != 0 && line.rfind("exited ", 0) != 0) out += line + "\n";
    pos = end == std::string::npos ? calls.size() : end + 1;
  }
  return out;
}

using ipc::testing::answers;

TEST(InstallSystemd, InstallReinstallUninstallOverTheBus) {
  const platform::testing::TempDir tmp("instsd");
  const fs::path& dir = tmp.path();
  const fs::path data = dir / "data";
  ::setenv("QUARLO_PIPE", (dir / "quarlo.sock").c_str(), 1);
  ::setenv("STATE_DIRECTORY", data.c_str(), 1);
  {
    platform::systemd::testing::FakeSystemdBus fake(dir.string());
    ASSERT_TRUE(fake.ready());
    auto m = platform::systemd::connect(fake.address(), {fake.unitDir(), fake.polkitDir()});
    ASSERT_TRUE(m.ok()) << m.error.text;

    ASSERT_FALSE(svc::install(*m.value, QUARLO_SERVICE_BINARY));
    ASSERT_TRUE(answers());
    std::string calls = fake.takeCalls();
    EXPECT_EQ(methods(calls),
              "LoadUnit quarlo.service\nReload\nEnableUnitFiles quarlo.service runtime=0 force=1\nReload\n"
              "LoadUnit quarlo.service\nStopUnit quarlo.service replace\nStartUnit quarlo.service replace\n");
    EXPECT_TRUE(fs::exists(fs::path(fake.unitDir()) / "quarlo.service"));
    EXPECT_TRUE(fs::exists(fs::path(fake.polkitDir()) / "50-quarlo.rules"));
    for (int i = 0; i < 100 && calls.find("notify READY=1") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      calls += fake.takeCalls();
    }
    EXPECT_NE(calls.find("notify READY=1"), std::string::npos) << calls;

    // Again: re-registered, stopped (the running service says it is stopping and exits
    // cleanly), and started afresh.
    ASSERT_FALSE(svc::install(*m.value, QUARLO_SERVICE_BINARY));
    ASSERT_TRUE(answers());
    calls = fake.takeCalls();
    EXPECT_EQ(methods(calls),
              "LoadUnit quarlo.service\nReload\nStopUnit quarlo.service replace\nStartUnit quarlo.service replace\n");
    EXPECT_NE(calls.find("notify STOPPING=1"), std::string::npos) << calls;
    EXPECT_NE(calls.find("exited quarlo.service 0"), std::string::npos) << calls;

    fs::create_directories(data / "update");
    std::ofstream(data / "update" / "quarlo-setup.exe") << "x";
    ASSERT_FALSE(svc::uninstall(*m.value, data.string()));
    calls = fake.takeCalls();
    EXPECT_EQ(methods(calls),
              "LoadUnit quarlo.service\nStopUnit quarlo.service replace\n"
              "DisableUnitFiles quarlo.service runtime=0\nReload\n");
    EXPECT_NE(calls.find("exited quarlo.service 0"), std::string::npos) << calls;
    EXPECT_FALSE(fs::exists(fs::path(fake.unitDir()) / "quarlo.service"));
    EXPECT_FALSE(fs::exists(fs::path(fake.polkitDir()) / "50-quarlo.rules"));
    EXPECT_FALSE(fs::exists(data));

    // Once more: nothing installed, nothing touched.
    fs::create_directories(data);
    ASSERT_FALSE(svc::uninstall(*m.value, data.string()));
    EXPECT_EQ(fake.takeCalls(), "LoadUnit quarlo.service\n");
    EXPECT_TRUE(fs::exists(data));
  }
}

}  // namespace
