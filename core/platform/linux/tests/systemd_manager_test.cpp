// This machine runs no systemd: what can be proven here is how the backend fails when the bus
// or the manager on it is missing, which is what the bridge library reports as "unreachable".
#include "systemd_service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace platform::systemd {
namespace {

namespace fs = std::filesystem;

TEST(SystemdManager, NoBusMeansNoManager) {
  const std::string sock = "/tmp/quarlo-nobus-" + std::to_string(::getpid());
  auto m = connect("unix:path=" + sock, Places{"/nonexistent", "/nonexistent"});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error.text.find("systemd"), std::string::npos) << m.error.text;
}

TEST(SystemdManager, BusWithoutSystemdMeansNoManager) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  const fs::path dir = fs::temp_directory_path() / ("quarlo-bus-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string address = "unix:path=" + (dir / "bus").string();
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
            ("--address=" + address).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(daemon, 0);
  for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto m = connect(address, Places{(dir / "units").string(), (dir / "rules").string()});
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(dir);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error.text.find("менеджер служб не отвечает"), std::string::npos) << m.error.text;
}

}  // namespace
}  // namespace platform::systemd
