#include "fake_systemd_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "systemd_service_manager.h"

namespace platform::systemd::testing {

namespace fs = std::filesystem;

static void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

FakeSystemdBus::FakeSystemdBus(const std::string& folder) : folder_(folder) {
  fs::create_directories(unitDir());
  address_ = "unix:path=" + folder_ + "/bus";
  const std::string addressArg = "--address=" + address_;
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", addressArg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 400 && !fs::exists(folder_ + "/bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string unitDirArg = unitDir(), logArg = folder_ + "/calls", notifyArg = folder_ + "/notify";
  fake_ = ::fork();
  if (fake_ == 0) {
    ::execl(FAKE_SYSTEMD_BINARY, "fake-systemd", address_.c_str(), unitDirArg.c_str(), logArg.c_str(),
            notifyArg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once the manager answers on the bus.
  for (int i = 0; i < 400 && !ready_; ++i) {
    ready_ = connect(address_, Places{unitDir(), polkitDir()}).ok();
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  takeCalls();
}

FakeSystemdBus::~FakeSystemdBus() {
  stopProcess(fake_);
  stopProcess(daemon_);
}

std::string FakeSystemdBus::takeCalls() {
  const std::string path = folder_ + "/calls";
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  in.close();
  fs::remove(path);
  return s.str();
}

}  // namespace platform::systemd::testing
