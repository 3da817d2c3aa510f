// A stand-in for systemd's D-Bus manager on a private bus, enough of it for the service's
// install and uninstall and the bridge library's start: units are files in a folder, a started
// unit runs its ExecStart= line as a child with the notify protocol (INVOCATION_ID and
// NOTIFY_SOCKET set, "activating" until READY=1), and every method call is logged.
//   fake-systemd BUS-ADDRESS UNIT-DIR LOG-FILE NOTIFY-SOCKET
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Unit objects live below this path: unitPath() encodes a unit name into it and unitOfPath()
// decodes it again.
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

// A pid of 0 or less means not running. The flags outlive a single call: activeState() works out
// the reported state from them, and reap() resets them when the process ends.
struct Unit {
  pid_t pid = -1;
  bool ready = false;
  bool stopping = false;
  bool failed = false;
};

// The one state all handlers share, handed to them as sd-bus userdata. Everything runs on the main
// loop's thread, so it needs no lock.
struct Fake {
  std::string unitDir;
  std::string logFile;
  std::string notifyPath;
  int notifyFd = -1;
  std::map<std::string, Unit> units;

  // Opened anew for each line, so a reader may delete the file between calls and the next line
  // starts a fresh one.
  void log(const std::string& line) {
    std::ofstream(logFile, std::ios::app) << line << "\n";
  }
  bool exists(const std::string& unit) const { return ::access((unitDir + "/" + unit).c_str(), F_OK) == 0; }
};

// A signal handler may safely write little more than this type; the main loop looks at it once a
// round.
volatile sig_atomic_t quit = 0;
void onTerm(int) { quit = 1; }

// ExecStart= as systemd reads it: words, double quotes with backslash escapes, "%%" and "$$".
std::vector<std::string> execLine(const std::string& unitFile) {
  std::ifstream in(unitFile);
  std::string line;
  // Stops at the first ExecStart= line or at the end of the file, hence the second check below.
  while (std::getline(in, line) && line.rfind("ExecStart=", 0) != 0) {
  }
  if (line.rfind("ExecStart=", 0) != 0) return {};
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, inWord = false;
  // Starts at 10, the length of "ExecStart=". For example, "/opt/a b" in quotes followed by run
  // gives two words, the first with its space kept.
  for (size_t i = 10; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) cur += line[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == ' ') {
      // inWord rather than an empty cur decides: a quoted empty string gives an empty word, while
      // repeated spaces give none.
      if (inWord) words.push_back(cur), cur.clear(), inWord = false;
    } else if (c == '"') {
      quoted = inWord = true;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(cur);
  for (auto& w : words) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      // Skips the first of a doubled pair, so 100%% becomes 100%; a single % or $ stays as it is.
      if ((w[i] == '%' || w[i] == '$') && i + 1 < w.size() && w[i + 1] == w[i]) ++i;
      out += w[i];
    }
    w = out;
  }
  return words;
}

std::string unitPath(const std::string& unit) {
  // sd-bus allocates the string, so it is copied and freed here; on failure the pointer stays null
  // and the result is empty.
  char* p = nullptr;
  sd_bus_path_encode(kUnitPrefix, unit.c_str(), &p);
  std::string s = p ? p : "";
  free(p);
  return s;
}

Fake* fakeOf(void* userdata) { return static_cast<Fake*>(userdata); }

// Start and stop both answer with this fixed job path; no object is registered behind it.
int replyJob(sd_bus_message* m) { return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1"); }

int loadUnit(sd_bus_message* m, void* ud, sd_bus_error*) {
  const char* name = nullptr;
  if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
  fakeOf(ud)->log(std::string("LoadUnit ") + name);
  return sd_bus_reply_method_return(m, "o", unitPath(name).c_str());
}

int startUnit(sd_bus_message* m, void* ud, sd_bus_error* err) {
  Fake& f = *fakeOf(ud);
  const char *name = nullptr, *mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
  f.log(std::string("StartUnit ") + name + " " + mode);
  // Looks at the folder at the time of the call, so a unit file counts as soon as it is written,
  // with or without a Reload.
  if (!f.exists(name)) return sd_bus_error_setf(err, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
  Unit& u = f.units[name];
  // Starting a running unit succeeds without a second process.
  if (u.pid > 0) return replyJob(m);
  auto words = execLine(f.unitDir + "/" + name);
  if (words.empty()) return sd_bus_error_setf(err, "org.freedesktop.DBus.Error.Failed", "no ExecStart in %s", name);
  std::vector<char*> argv;
  // These pointers lead into words, which must stay unchanged until the child has called exec.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A stop may come before the child has exec'd: hold the signal until it has its default action.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // Unblocked after the default actions are back: a SIGTERM held until now ends the child
    // instead of running onTerm in it.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::setenv("INVOCATION_ID", "5f1e0c3a9b7d4e2f8a6c1b3d5e7f9a0b", 1);
    ::setenv("NOTIFY_SOCKET", f.notifyPath.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // Clears what the last run left, so a restarted unit does not count as ready or failed before
  // its own process says so.
  u = Unit{};
  u.pid = pid;
  return replyJob(m);
}

int stopUnit(sd_bus_message* m, void* ud, sd_bus_error*) {
  Fake& f = *fakeOf(ud);
  const char *name = nullptr, *mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
  f.log(std::string("StopUnit ") + name + " " + mode);
  Unit& u = f.units[name];
  // The reply does not wait for the process to end: the unit reads as deactivating until reap()
  // collects it.
  if (u.pid > 0) {
    u.stopping = true;
    ::kill(u.pid, SIGTERM);
  }
  return replyJob(m);
}

int reload(sd_bus_message* m, void* ud, sd_bus_error*) {
  fakeOf(ud)->log("Reload");
  return sd_bus_reply_method_return(m, "");
}

// Joins the names with commas for the log. A read result of 0 marks the end of the array, which
// must then be left before the arguments after it can be read.
int readNames(sd_bus_message* m, std::string& names) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) names += (names.empty() ? "" : ",") + std::string(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int enableUnitFiles(sd_bus_message* m, void* ud, sd_bus_error*) {
  std::string names;
  if (int r = readNames(m, names); r < 0) return r;
  // sd-bus stores a D-Bus boolean as an int, so a C++ bool would be too small for it.
  int runtime = 0, force = 0;
  if (int r = sd_bus_message_read(m, "bb", &runtime, &force); r < 0) return r;
  fakeOf(ud)->log("EnableUnitFiles " + names + " runtime=" + std::to_string(runtime) + " force=" + std::to_string(force));
  // The zeros are a false boolean and the length of an empty array of changes.
  return sd_bus_reply_method_return(m, "ba(sss)", 0, 0);
}

int disableUnitFiles(sd_bus_message* m, void* ud, sd_bus_error*) {
  std::string names;
  if (int r = readNames(m, names); r < 0) return r;
  int runtime = 0;
  if (int r = sd_bus_message_read(m, "b", &runtime); r < 0) return r;
  fakeOf(ud)->log("DisableUnitFiles " + names + " runtime=" + std::to_string(runtime));
  return sd_bus_reply_method_return(m, "a(sss)", 0);
}

int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "252-fake");
}

// The reverse of unitPath(); a path outside the prefix gives an empty name.
std::string unitOfPath(const char* path) {
  char* name = nullptr;
  sd_bus_path_decode(path, kUnitPrefix, &name);
  std::string s = name ? name : "";
  free(name);
  return s;
}

int loadState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", fakeOf(ud)->exists(unitOfPath(path)) ? "loaded" : "not-found");
}

int activeState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud,
                sd_bus_error*) {
  // The lookup adds a default entry for a unit that was not started before, which then reads as
  // inactive.
  const Unit& u = fakeOf(ud)->units[unitOfPath(path)];
  // The order matters: ready stays set while a unit stops, so stopping is tested first and a
  // ready, stopping unit is "deactivating".
  const char* s = u.pid <= 0 ? (u.failed ? "failed" : "inactive")
                  : u.stopping ? "deactivating"
                  : u.ready    ? "active"
                               : "activating";
  return sd_bus_message_append(reply, "s", s);
}

// Accepts any path below the prefix, so a unit without a file can still be asked for its LoadState
// and answers "not-found". The handlers tell units apart by the path.
int findUnit(sd_bus*, const char*, const char*, void* ud, void** found, sd_bus_error*) {
  *found = ud;
  return 1;
}

// The signature strings must agree with what the handlers read and append.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "s", version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", enableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", disableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", loadState, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", activeState, 0, 0),
    SD_BUS_VTABLE_END};

// A datagram does not say which unit it is from, so it counts for every running one.
void drainNotify(Fake& f) {
  char buf[512];
  ssize_t n;
  while ((n = ::recv(f.notifyFd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    std::string msg(buf, static_cast<size_t>(n));
    f.log("notify " + msg);
    for (auto& [name, u] : f.units) {
      if (u.pid <= 0) continue;
      if (msg.find("READY=1") != std::string::npos) u.ready = true;
      if (msg.find("STOPPING=1") != std::string::npos) u.stopping = true;
    }
  }
}

void reap(Fake& f) {
  for (auto& [name, u] : f.units) {
    int status = 0;
    if (u.pid > 0 && ::waitpid(u.pid, &status, WNOHANG) == u.pid) {
      // As a shell reports it: death by SIGTERM, signal 15, becomes 128 + 15 = 143.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      f.log("exited " + name + " " + std::to_string(code));
      // The reset comes first, as it would wipe the failed flag set after it.
      u = Unit{};
      u.failed = code != 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fake-systemd BUS UNIT-DIR LOG NOTIFY-SOCKET\n");
    return 2;
  }
  Fake f;
  f.unitDir = argv[2];
  f.logFile = argv[3];
  f.notifyPath = argv[4];
  ::signal(SIGTERM, onTerm);
  ::signal(SIGINT, onTerm);

  f.notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, f.notifyPath.c_str(), sizeof a.sun_path - 1);
  ::unlink(a.sun_path);
  // Bound before the bus name is taken, so the socket exists by the time a unit can be started.
  if (::bind(f.notifyFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;

  sd_bus* bus = nullptr;
  // Each step runs only while r is not negative, so the first error is the one reported.
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                           kManager, &f);
  // A fallback table answers for all paths below the prefix, so units need no registration of
  // their own.
  if (r >= 0) r = sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnit, findUnit, &f);
  // Asked for last, so that a client that finds the name also finds the objects.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake-systemd: %s\n", std::strerror(-r));
    return 4;
  }
  while (!quit) {
    // Notifications are read before exits are collected: a child that reports and ends at once
    // still has its message counted first.
    drainNotify(f);
    reap(f);
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    // In microseconds, so 50 ms at most. The notify socket and ending children do not wake this
    // wait, and the loop must come round to look at them.
    sd_bus_wait(bus, 50'000);
  }
  for (auto& [name, u] : f.units) {
    if (u.pid <= 0) continue;
    ::kill(u.pid, SIGTERM);
    bool gone = false;
    // Gives each unit up to 100 times 50 ms, about 5 seconds, before it is killed, so no child
    // outlives the fake.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(u.pid, nullptr, WNOHANG) == u.pid;
      if (!gone) ::usleep(50'000);
    }
    if (!gone) {
      ::kill(u.pid, SIGKILL);
      ::waitpid(u.pid, nullptr, 0);
    }
  }
  sd_bus_flush_close_unref(bus);
  ::unlink(f.notifyPath.c_str());
  return 0;
}
