/*
 * Starts a private dbus-daemon and the fake systemd as child processes of a test, and stops them
 * again. The fake needs the bus, and the member order sees to that: bus_ is built before the
 * FakeSystemdBus constructor forks, and goes after its destructor has stopped the fake. Readiness
 * is found by polling, first for the socket file, then by connecting through the real backend. The
 * processes and the test meet in one folder, where the fake also logs its calls.
 */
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

// Waits 200 times 25 ms, about 5 seconds, before SIGKILL. The pid check matters: after a failed
// fork, kill(-1) would signal every process the user may signal.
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

PrivateBus::PrivateBus(const std::string& folder) {
  fs::create_directories(folder);
  address_ = "unix:path=" + folder + "/bus";
  // A bus of our own with no activatable services: nothing but the fake may answer for systemd.
  const std::string config = folder + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n  <listen>" << address_ << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n  </policy>\n"
                           "</busconfig>\n";
  const std::string configArg = "--config-file=" + config;
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Gives up silently after about 4 seconds; the connection attempts of FakeSystemdBus then fail
  // and ready() stays false.
  for (int i = 0; i < 400 && !fs::exists(folder + "/bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

PrivateBus::~PrivateBus() { stopProcess(daemon_); }

FakeSystemdBus::FakeSystemdBus(const std::string& folder) : folder_(folder), bus_(folder) {
  fs::create_directories(unitDir());
  const std::string& address = bus_.address();
  const std::string unitDirArg = unitDir(), logArg = folder_ + "/calls", notifyArg = folder_ + "/notify";
  fake_ = ::fork();
  if (fake_ == 0) {
    ::execl(FAKE_SYSTEMD_BINARY, "fake-systemd", address.c_str(), unitDirArg.c_str(), logArg.c_str(),
            notifyArg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once the manager answers on the bus.
  for (int i = 0; i < 400 && !ready_; ++i) {
    ready_ = connect(address, Places{unitDir(), polkitDir()}).ok();
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Drops what the polling may have logged, so a test starts with an empty record.
  takeCalls();
}

FakeSystemdBus::~FakeSystemdBus() { stopProcess(fake_); }

// The fake logs a call before answering it, so calls a test has replies to are in the file. A
// missing file gives an empty string.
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
