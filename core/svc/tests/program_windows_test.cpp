// quarlo-service.exe itself: its command line, "run" in the console, and its life under the
// service control manager ("install", the manager's controls, "uninstall"). Under Wine the
// manager is Wine's own; every case leaves no service "quarlo" behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::testing::request;
using platform::testing::Outcome;
using platform::testing::Program;
using platform::testing::TempDir;

// The fixed name under which the service is registered. Each look-up, control and removal goes
// through it, so a registration left by an earlier run would be mistaken for the one under test.
constexpr const char* kService = "quarlo";

std::string serviceProgram() { return platform::testing::besideTest("quarlo-service.exe"); }

// Runs the service program to its end and returns its exit code with all it printed. It suits the
// commands that finish by themselves; a "run" that succeeds in serving does not, so those cases
// hold a Program instead.
Outcome command(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return platform::testing::run(serviceProgram(), args, env, 60s);
}

// The client code takes the pipe's name from this process's environment, so the variable is set
// just for the probe. It is removed afterwards, not restored: a caller that goes on with its own
// ipc calls must set it again.
bool answersOn(const std::string& pipe) {
  platform::testing::setEnv("QUARLO_PIPE", pipe);
  const bool up = ipc::testing::answers();
  platform::testing::unsetEnv("QUARLO_PIPE");
  return up;
}

TEST(ServiceProgram, UsageForAnythingButTheThreeCommands) {
  // No argument, an empty one, an unknown word, a known command in capitals, and a known command
  // in second place. The last two show that the match is case-sensitive and that "run" counts only
  // where the command is expected.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"start"}, {"INSTALL"}, {"--help", "run"}}) {
    const Outcome o = command(args);
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.output, "команды: install | uninstall | run\r\n");  // a text-mode line of the console
  }
}

// "run": the service body in the console, on a pipe and a data folder of the test's own.
TEST(ServiceProgram, RunServesThePipeUntilKilled) {
  TempDir dir("svc-run");
  const std::string pipe = platform::testing::channelIn(dir);
  Program service(serviceProgram(), {"run"}, {{"QUARLO_PIPE", pipe}, {"ProgramData", dir.path().string()}});
  ASSERT_TRUE(answersOn(pipe));
  platform::testing::setEnv("QUARLO_PIPE", pipe);
  auto up = ipc::Call(request("up", "[Interface]\nAddress = 10.0.0.2/32\n"), 10s);
  ASSERT_TRUE(up.ok()) << up.error.text;
  EXPECT_EQ(up.value.error, "неполный файл настроек");
  auto status = ipc::Call(request("status"), 5s);
  ASSERT_TRUE(status.ok()) << status.error.text;
  EXPECT_EQ(status.value.stats, "");
  EXPECT_EQ(status.value.last, "неполный файл настроек");
  // A whole configuration reaches the Windows tunnel, which Wine cannot carry (no routes, no
  // driver): it fails with its reason and claims nothing.
  const std::string conf =
      "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.8.0.2/32\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 127.0.0.1:51820\n"
      "AllowedIPs = 10.8.0.0/24\n";
  auto whole = ipc::Call(request("up", conf), 20s);
  ASSERT_TRUE(whole.ok()) << whole.error.text;
  EXPECT_FALSE(whole.value.error.empty());  // under Wine 8: the host route, "not implemented"
  auto after = ipc::Call(request("status"), 5s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value.stats, "") << "no tunnel is claimed";
  // The real updater: nobody serves the update host on this machine, and it says so.
  ASSERT_TRUE(ipc::Call(request("update"), 5s).ok());
  std::string upd;
  EXPECT_TRUE(platform::testing::eventually(20s, [&] {
    auto upstate = ipc::Call(request("upstate"), 5s);
    upd = upstate.ok() ? upstate.value.upd : upstate.error.text;
    return upd.rfind("err: ", 0) == 0;
  }));
  EXPECT_EQ(upd, "err: нет связи с сервером обновлений");
  auto down = ipc::Call(request("down"), 5s);
  platform::testing::unsetEnv("QUARLO_PIPE");
  ASSERT_TRUE(down.ok()) << down.error.text;
  // "down" saves the state it leaves: the data folder appears, private, under ProgramData.
  const fs::path data = dir.path() / "quarlo";
  EXPECT_EQ(platform::testing::readFile((data / "state.json").string()), R"({"want":false,"conf":"","ports":""})");
  EXPECT_TRUE(platform::testing::isPrivateFolder(data.string()));
  EXPECT_TRUE(service.running()) << "run goes on until the process is killed";
}

TEST(ServiceProgram, RunOnAPipeSomebodyServesEndsWithItsError) {
  TempDir dir("svc-taken");
  const std::string pipe = platform::testing::channelIn(dir);
  Program first(serviceProgram(), {"run"}, {{"QUARLO_PIPE", pipe}, {"ProgramData", dir.path().string()}});
  ASSERT_TRUE(answersOn(pipe));
  // Same pipe and same data folder as the first process. This "run" has to end by itself, since
  // command() waits for the exit code and the output.
  const Outcome second = command({"run"}, {{"QUARLO_PIPE", pipe}, {"ProgramData", dir.path().string()}});
  EXPECT_EQ(second.exit, 1);
  EXPECT_EQ(second.output, "канал службы: имя уже занято другим процессом\r\n");
  EXPECT_TRUE(answersOn(pipe)) << "the first one still serves";
}

// Removes the service before each case as well as after it, so a run that was cut short cannot
// spoil the next. TearDown comes before the members are destroyed, so the service is gone before
// its data folder is deleted.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::removeService(kService); }
  void TearDown() override { platform::testing::removeService(kService); }
  // The commands with a data folder of the test's own.
  Outcome installed(const std::string& program) { return platform::testing::run(program, {"install"}, env_, 60s); }
  Outcome uninstalled() { return command({"uninstall"}, env_); }
  fs::path data() const { return dir_.path() / "quarlo"; }

  // Must stay declared before env_, whose initialiser reads its path.
  TempDir dir_{"svc-scm"};
  std::map<std::string, std::string> env_{{"ProgramData", dir_.path().string()}};
};

TEST_F(Installed, InstallRegistersAndStartsAndReinstallQuotesThePathAndRestarts) {
  const Outcome first = installed(serviceProgram());
  ASSERT_EQ(first.exit, 0) << first.output;
  platform::testing::ServiceRecord r = platform::testing::serviceRecord(kService);
  ASSERT_TRUE(r.exists);
  EXPECT_EQ(r.binaryPath, serviceProgram()) << "no blank in the path: written as it is";
  EXPECT_EQ(r.displayName, "Quarlo");
  EXPECT_EQ(r.description, "Подключение Quarlo");
  EXPECT_EQ(r.serviceType, static_cast<unsigned long>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r.startType, static_cast<unsigned long>(SERVICE_AUTO_START));
  EXPECT_EQ(r.errorControl, static_cast<unsigned long>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(r.account, "LocalSystem");
  ASSERT_TRUE(platform::testing::waitForService(kService, SERVICE_RUNNING, 10s));
  // Read again because the first record was taken before the wait for the running state; the
  // accepted controls and the process id are those of the service once it is up.
  r = platform::testing::serviceRecord(kService);
  // No pause bit here, which is why the manager itself refuses SERVICE_CONTROL_PAUSE in the case
  // on controls.
  EXPECT_EQ(r.controlsAccepted, static_cast<unsigned long>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_TRUE(ipc::testing::answers()) << "the service serves \\\\.\\pipe\\quarlo";
  const unsigned long firstPid = r.pid;

  // Installing over an existing service is no error: the registration is rewritten, this time with
  // quotes though the path has no blank, and the running process is replaced. The process id noted
  // above is what proves the replacement.
  const Outcome again = installed(serviceProgram());
  ASSERT_EQ(again.exit, 0) << again.output;
  r = platform::testing::serviceRecord(kService);
  EXPECT_EQ(r.binaryPath, "\"" + serviceProgram() + "\"");
  EXPECT_EQ(r.description, "Подключение Quarlo");
  ASSERT_TRUE(platform::testing::waitForService(kService, SERVICE_RUNNING, 10s));
  EXPECT_NE(platform::testing::serviceRecord(kService).pid, firstPid) << "stopped and started afresh";
  EXPECT_TRUE(ipc::testing::answers());
}

TEST_F(Installed, PathWithABlankIsQuotedFromTheStart) {
  const fs::path folder = dir_.path() / "Program Files" / "Quarlo";
  fs::create_directories(folder);
  fs::copy_file(serviceProgram(), folder / "quarlo-service.exe");
  // With the libraries it ships with (the device's cryptography), as the installer lays it out.
  for (const char* dll : {"libgcrypt-20.dll", "libgpg-error-0.dll"})
    fs::copy_file(fs::path(serviceProgram()).parent_path() / dll, folder / dll);
  const std::string program = (folder / "quarlo-service.exe").string();
  const Outcome o = installed(program);
  ASSERT_EQ(o.exit, 0) << o.output;
  EXPECT_EQ(platform::testing::serviceRecord(kService).binaryPath, "\"" + program + "\"");
  EXPECT_TRUE(platform::testing::waitForService(kService, SERVICE_RUNNING, 10s));
  platform::testing::removeService(kService);  // before the folder with its program goes
}

TEST_F(Installed, ControlsOfTheManager) {
  ASSERT_EQ(installed(serviceProgram()).exit, 0);
  ASSERT_TRUE(platform::testing::waitForService(kService, SERVICE_RUNNING, 10s));
  // Interrogate is answered with the state again; pause is not accepted, and changes nothing.
  EXPECT_EQ(platform::testing::controlService(kService, SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(platform::testing::controlService(kService, SERVICE_CONTROL_PAUSE),
            static_cast<unsigned long>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(platform::testing::serviceRecord(kService).state, static_cast<unsigned long>(SERVICE_RUNNING));
  EXPECT_TRUE(ipc::testing::answers());

  EXPECT_EQ(platform::testing::controlService(kService, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(platform::testing::waitForService(kService, SERVICE_STOPPED, 15s));
  const platform::testing::ServiceRecord r = platform::testing::serviceRecord(kService);
  EXPECT_EQ(r.win32ExitCode, 0u) << "a requested stop is no failure";
  // Once the manager reports the stop, the pipe is gone too: a client gets the "not running" code
  // instead of waiting for an answer.
  EXPECT_EQ(ipc::Call(request("status"), 1s).error.code, ipc::kNotRunning);
}

// A process that holds the pipe's name first: the service's body cannot create its pipe, and
// the service stops with its own exit code 1.
TEST_F(Installed, ServiceWhosePipeIsTakenStopsWithItsOwnCode) {
  // The default pipe name is the right one to block, because env_ holds no QUARLO_PIPE and the
  // service started by the manager is reached under that name in the other cases.
  auto squat = platform::testing::ChannelBlocker::at(R"(\\.\pipe\quarlo)");
  ASSERT_TRUE(squat->intact());
  const Outcome o = installed(serviceProgram());
  // Install reports only that the service was registered and started. The failure comes later,
  // inside the service, and can be seen only in its record.
  EXPECT_EQ(o.exit, 0) << "the start itself succeeds: " << o.output;
  ASSERT_TRUE(platform::testing::waitForService(kService, SERVICE_STOPPED, 15s));
  const platform::testing::ServiceRecord r = platform::testing::serviceRecord(kService);
  // This value tells readers of the record to look at specificExitCode; the service's own 1 has a
  // meaning only together with it.
  EXPECT_EQ(r.win32ExitCode, static_cast<unsigned long>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(r.specificExitCode, 1u);
  EXPECT_TRUE(squat->intact()) << "the squatter's pipe was not taken over";
}

TEST_F(Installed, UninstallStopsRemovesAndDeletesTheDataFolder) {
  ASSERT_EQ(installed(serviceProgram()).exit, 0);
  // Makes sure a live service is there, so that uninstall has to stop it and not merely delete a
  // registration.
  ASSERT_TRUE(ipc::testing::answers());
  // A nested folder with a file in it, so the data folder goes only if the removal is recursive.
  fs::create_directories(data() / "update");
  std::ofstream(data() / "state.json") << R"({"want":true,"conf":"c","ports":""})";
  std::ofstream(data() / "update" / "quarlo-setup.exe") << "x";

  const Outcome o = uninstalled();
  ASSERT_EQ(o.exit, 0) << o.output;
  // Zero is none of the manager's states, which begin at 1; here it stands for a service that no
  // longer exists.
  EXPECT_TRUE(platform::testing::waitForService(kService, 0, 10s)) << "the service is gone";
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(ipc::Call(request("status"), 1s).error.code, ipc::kNotRunning);
}

// Deleting the data folder depends on a service having been there. With none registered, the
// command succeeds silently and leaves the state file alone.
TEST_F(Installed, UninstallWithoutAServiceSucceedsAndTouchesNothing) {
  fs::create_directories(data());
  std::ofstream(data() / "state.json") << "{}";
  const Outcome o = uninstalled();
  EXPECT_EQ(o.exit, 0) << o.output;
  EXPECT_EQ(o.output, "");
  EXPECT_TRUE(fs::exists(data() / "state.json"));
}

}  // namespace
