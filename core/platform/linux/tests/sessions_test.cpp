// Sessions and detached programs on Linux, with the recording test installer standing in for
// the programs started: what a launched program runs as, what it inherits and what it does not.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/sessions.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::eventually;
using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// A process of another user, as a desktop session's long-lived process is: sleeps with the
// environment it was given.
class UserProcess {
 public:
  // env is taken by value because envp holds pointers into its strings, which must live until the
  // child calls execve. The closing null ends the array, as execve requires.
  UserProcess(uid_t uid, gid_t gid, std::vector<gid_t> groups, std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep[] = "/bin/sleep", sixty[] = "60";
    char* argv[] = {sleep, sixty, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The user id goes last: once it is given up, the process no longer has the privilege to
      // change its groups. The test itself therefore has to run as root.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  ~UserProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The first record that appears in dir.
json awaitRecord(const fs::path& dir) {
  json record;
  // The result of the wait is not looked at. If no record comes in ten seconds, the returned value
  // is not an object, and the callers' is_object check fails.
  eventually(10s, [&] {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".json") {
        // Parsing without exceptions turns a half-written file into a discarded value, so the loop
        // tries again until the record is complete.
        record = json::parse(readFile(e.path()), nullptr, false);
        return !record.is_discarded();
      }
    }
    return false;
  });
  return record;
}

// A copy of the recording program in a folder of its own that any user may write to.
fs::path recorderIn(const TempDir& dir, const std::string& name) {
  // The folder is open to all because the program may run as another user and writes its record
  // beside itself, unless QUARLO_TEST_RECORD_DIR names another place.
  const fs::path folder = dir.path() / "program";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  const fs::path program = folder / name;
  fs::copy_file(QUARLO_TEST_INSTALLER, program, fs::copy_options::overwrite_existing);
  return program;
}

// Sixteen hex digits spell an empty 64-bit signal mask. It is compared as text with the recorded
// masks.
constexpr const char* kNoSignals = "0000000000000000";

TEST(Sessions, SessionOfAProcessIsItsUser) {
  // A user id made from the process id, for example 2000012345 for process 12345. The tests below
  // start from 2000100000 and 2000200000, so the three ranges never overlap.
  const uid_t other = 2000000000u + static_cast<uid_t>(::getpid() % 100000);
  UserProcess user(other, other, {other}, {"PATH=/bin"});
  // Until the child has changed its ids it still counts as the test's own user, so the lookup is
  // repeated.
  ASSERT_TRUE(eventually(5s, [&] { return platform::sessionOfProcess(static_cast<uint32_t>(user.pid())) == other; }));
  EXPECT_EQ(platform::sessionOfProcess(static_cast<uint32_t>(::getpid())), ::getuid());
  EXPECT_EQ(platform::sessionOfProcess(0), 0u);
  // The child is waited for before the lookup, since an unreaped one would remain in the process
  // table as a zombie.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(platform::sessionOfProcess(static_cast<uint32_t>(gone)), 0u) << "a process that is gone";
}

struct LaunchCase {
  const char* name;
  uid_t uid;
  const char* home;  // expected HOME
  const char* user;  // expected USER, "" when none
};

TEST(Sessions, LaunchStartsTheProgramAsTheUserWithTheSessionsEnvironmentOnly) {
  const uid_t unnamed = 2000100000u + static_cast<uid_t>(::getpid() % 100000);
  // For the listed user, HOME comes from the system's user entry and overrides the session's
  // /home/somebody. The unlisted user has no such entry, so the session's HOME is kept, no USER is
  // set and the shell is /bin/sh.
  const LaunchCase cases[] = {
      {"a user the system lists", 65534, "/nonexistent", "nobody"},
      {"a user it does not list", unnamed, "/home/somebody", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir("sessions");
    const gid_t gid = c.uid;
    // Group 4242 is held only by the running session process, so finding it in the record shows
    // that the groups were taken from there.
    const std::vector<gid_t> groups = {gid, 4242};
    // The display, runtime and bus variables must reach the program. PATH and SECRET are there to
    // show that the rest does not: PATH is replaced and SECRET is dropped.
    const std::vector<std::string> env = {"HOME=/home/somebody",
                                          "DISPLAY=:77",
                                          "WAYLAND_DISPLAY=wayland-7",
                                          "XAUTHORITY=/run/user/77/auth",
                                          "XDG_RUNTIME_DIR=/run/user/77",
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/77/bus",
                                          "PATH=/somebody/bin",
                                          "SECRET=do-not-pass"};
    // An older process of the same user with a stale display loses to the newer one.
    std::vector<std::string> stale = env;
    // Index 1 is the DISPLAY entry of env, so the order of that list matters here.
    stale[1] = "DISPLAY=:1";
    UserProcess older(c.uid, gid, groups, stale);
    // At the usual 100 ticks a second, 50 ms is five ticks, enough for the two processes to have
    // different start times.
    std::this_thread::sleep_for(50ms);  // start times count in clock ticks
    UserProcess desktop(c.uid, gid, groups, env);
    const fs::path program = recorderIn(dir, "quarlo");
    ASSERT_TRUE(eventually(5s, [&] { return platform::sessionOfProcess(static_cast<uint32_t>(desktop.pid())) == c.uid; }));

    const quarlo::Error e = platform::launchInSession(c.uid, program.string());
    ASSERT_TRUE(e.ok()) << e.text;
    // The launched program does not get QUARLO_TEST_RECORD_DIR, so its record appears in the
    // program's own folder.
    const json r = awaitRecord(program.parent_path());
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["argv"], json::array({program.string()})) << "no arguments: the app starts visible";
    EXPECT_EQ(r["uid"], c.uid);
    EXPECT_EQ(r["euid"], c.uid);
    EXPECT_EQ(r["gid"], gid);
    // For user 65534 the groups {65534, 4242} are read back as {4242, 65534}.
    std::vector<gid_t> sorted = groups;  // the kernel keeps them in order
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(r["groups"], json(sorted));
    EXPECT_EQ(r["cwd"], program.parent_path().string());
    EXPECT_NE(r["sid"], ::getsid(0)) << "a session of its own";
    EXPECT_NE(r["ppid"], ::getpid());
    EXPECT_EQ(r["fds"], json::array({0, 1, 2}));
    EXPECT_EQ(r["sig_blocked"], kNoSignals);
    json expected = {{"HOME", c.home},
                     {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                     {"SHELL", std::string(c.user).empty() ? "/bin/sh" : "/usr/sbin/nologin"},
                     {"DISPLAY", ":77"},
                     {"WAYLAND_DISPLAY", "wayland-7"},
                     {"XAUTHORITY", "/run/user/77/auth"},
                     {"XDG_RUNTIME_DIR", "/run/user/77"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/77/bus"}};
    if (*c.user) {
      expected["USER"] = c.user;
      expected["LOGNAME"] = c.user;
    }
    // The whole environment is compared, so one extra variable fails the test just as a missing
    // one does.
    EXPECT_EQ(r["env"], expected);
  }
}

TEST(Sessions, LaunchFailsWhenNobodyIsLoggedOnThere) {
  const TempDir dir("sessions");
  const fs::path program = recorderIn(dir, "quarlo");
  const uid_t nobodyHere = 2000200000u + static_cast<uid_t>(::getpid() % 100000);
  // A process of the user without a display is no desktop session.
  UserProcess headless(nobodyHere, nobodyHere, {nobodyHere}, {"HOME=/"});
  // The error must name the user id, so that a log tells which session was not found.
  const quarlo::Error e = platform::launchInSession(nobodyHere, program.string());
  EXPECT_NE(e.text.find(std::to_string(nobodyHere)), std::string::npos) << e.text;
  // User id 0 asks for whoever is at the console. The answer is certain only on a machine without
  // a seat, so the check is left out elsewhere.
  if (!fs::exists("/run/systemd/seats/seat0")) {
    EXPECT_EQ(platform::launchInSession(0, program.string()).text, "за консолью никто не работает");
  }
  // Gives a program started by mistake the time to write its record. The one entry expected below
  // is the program itself.
  std::this_thread::sleep_for(200ms);
  const auto entries = std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator());
  EXPECT_EQ(entries, 1) << "nothing was started, so nothing wrote a record";
}

TEST(Sessions, DetachedProgramLeavesTheServiceManagersMarksAndTheSignalMaskBehind) {
  const TempDir dir("sessions");
  const fs::path program = recorderIn(dir, "quarlo-setup.exe");
  // Here the records go to a folder named through the environment. A record arriving there already
  // shows that ordinary variables are passed on.
  const fs::path records = dir.path() / "records";
  fs::create_directories(records);
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  ::setenv("QUARLO_TEST_RECORD_DIR", records.c_str(), 1);
  // As the service runs under the manager: stop signals blocked, a broken pipe ignored, and a
  // descriptor without close-on-exec.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // The old mask is kept in old, so it can be put back once the program has been started.
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  int leak[2];
  // pipe() leaves close-on-exec unset, so both ends would reach the program unless startDetached
  // closes them. The check for descriptors 0, 1 and 2 below would show it.
  ASSERT_EQ(::pipe(leak), 0);

  // The argument with a space must arrive as one piece, which would fail if the arguments were
  // joined into a command line and split again.
  const quarlo::Error e = platform::startDetached(program.string(), {"/VERYSILENT", "/FROMSVC=1", "two words"});

  ::close(leak[0]);
  ::close(leak[1]);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("QUARLO_TEST_RECORD_DIR");
  // Checked only after the signals and the environment are restored, because a failed ASSERT
  // leaves the test at once and later tests share this process.
  ASSERT_TRUE(e.ok()) << e.text;

  const json r = awaitRecord(records);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["argv"], json::array({program.string(), "/VERYSILENT", "/FROMSVC=1", "two words"}));
  EXPECT_EQ(r["uid"], ::getuid());
  EXPECT_FALSE(r["env"].contains("INVOCATION_ID"));
  EXPECT_FALSE(r["env"].contains("NOTIFY_SOCKET"));
  EXPECT_EQ(r["env"].value("QUARLO_TEST_RECORD_DIR", ""), records.string()) << "the rest of the environment stays";
  EXPECT_EQ(r["sig_blocked"], kNoSignals);
  // An ignored signal stays ignored across exec, unlike one with a handler, so SIGPIPE has to be
  // reset on purpose before the program starts.
  EXPECT_EQ(r["sig_ignored"], kNoSignals);
  EXPECT_EQ(r["fds"], json::array({0, 1, 2}));
  EXPECT_NE(r["ppid"], ::getpid()) << "not our child";
  EXPECT_NE(r["sid"], ::getsid(0));
  EXPECT_NE(r["pgid"], ::getpgrp());
}

TEST(Sessions, DetachedStartReportsAProgramThatCannotRun) {
  const TempDir dir("sessions");
  // The file may be executed but is neither a binary nor a script with an interpreter line, so
  // exec itself fails. Both cases show that this late failure still gets back to the caller.
  std::ofstream(dir / "not-a-program") << "plain text\n";
  ::chmod((dir / "not-a-program").c_str(), 0700);
  for (const std::string& path : {dir / "missing", dir / "not-a-program"}) {
    const quarlo::Error e = platform::startDetached(path, {});
    EXPECT_NE(e.text.find("exec"), std::string::npos) << path << ": " << e.text;
  }
}

}  // namespace
