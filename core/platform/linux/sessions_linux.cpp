// Sessions on Linux. A session is a user's uid: it outlives the process that named it, as a
// Windows session ID does. The user's environment is read, when a program is launched, from
// that user's newest process that has a display, within the user's active logind sessions
// when logind keeps any; session 0 is the user of seat0's active session.
#include <dirent.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/sessions.h"
#include "process_start_linux.h"

extern char** environ;

namespace platform {
namespace {

using linux_backend::Credentials;

// What a desktop program needs from its session: its display, its bus, its locale.
constexpr const char* kSessionVariables[] = {"DISPLAY",        "WAYLAND_DISPLAY",          "XAUTHORITY",
                                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                                             "XDG_CURRENT_DESKTOP", "LANG"};
// The service manager marks its service with these; a program that inherits them takes itself
// for the service.
constexpr const char* kManagerVariables[] = {"INVOCATION_ID", "NOTIFY_SOCKET"};

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A "Name:\tv1\tv2 ..." line of /proc/PID/status, as numbers.
std::optional<std::vector<unsigned long>> statusNumbers(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream values(line.substr(name.size() + 1));
    std::vector<unsigned long> out;
    unsigned long v;
    while (values >> v) out.push_back(v);
    return out;
  }
  return std::nullopt;
}

std::map<std::string, std::string> environOf(pid_t pid) {
  std::map<std::string, std::string> env;
  const std::string raw = readAll("/proc/" + std::to_string(pid) + "/environ");
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(pos, end - pos);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    pos = end + 1;
  }
  return env;
}

// Clock ticks after boot at which the process started; 0 when unreadable.
unsigned long long startTime(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  // Field 22 of the line; the text after ")" starts at field 3.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

std::optional<std::string> logindSessionOf(pid_t pid) {
  char* name = nullptr;
  if (sd_pid_get_session(pid, &name) < 0 || !name) return std::nullopt;
  std::string out = name;
  std::free(name);
  return out;
}

// The user's active logind sessions; empty when logind keeps none (or does not run).
std::vector<std::string> activeSessions(uid_t uid) {
  char** names = nullptr;
  std::vector<std::string> out;
  if (sd_uid_get_sessions(uid, 1, &names) > 0 && names) {
    for (char** n = names; *n; ++n) out.emplace_back(*n);
  }
  if (names) {
    for (char** n = names; *n; ++n) std::free(*n);
    std::free(names);
  }
  return out;
}

struct SessionProcess {
  pid_t pid = 0;
  unsigned long long started = 0;
  Credentials who;
  std::map<std::string, std::string> env;
};

std::optional<SessionProcess> graphicalProcess(uid_t uid, const std::vector<std::string>& within) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<SessionProcess> best;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    const auto uids = statusNumbers(status, "Uid");
    const auto gids = statusNumbers(status, "Gid");
    // A process that runs with other rights than its user's (a set-uid program) is not the
    // user's desktop.
    if (!uids || uids->size() < 2 || (*uids)[0] != uid || (*uids)[1] != uid || !gids || gids->empty()) continue;
    auto env = environOf(static_cast<pid_t>(pid));
    if (env["DISPLAY"].empty() && env["WAYLAND_DISPLAY"].empty()) continue;
    if (!within.empty()) {
      const auto session = logindSessionOf(static_cast<pid_t>(pid));
      if (!session || std::find(within.begin(), within.end(), *session) == within.end()) continue;
    }
    const unsigned long long started = startTime(static_cast<pid_t>(pid));
    if (best && started < best->started) continue;
    SessionProcess p;
    p.pid = static_cast<pid_t>(pid);
    p.started = started;
    p.who.uid = uid;
    p.who.gid = static_cast<gid_t>((*gids)[0]);
    for (unsigned long g : statusNumbers(status, "Groups").value_or(std::vector<unsigned long>{}))
      p.who.groups.push_back(static_cast<gid_t>(g));
    p.env = std::move(env);
    best = std::move(p);
  }
  ::closedir(proc);
  return best;
}

std::vector<std::string> userEnvironment(const SessionProcess& p) {
  std::map<std::string, std::string> env;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(p.who.uid, &entry, buf.data(), buf.size(), &found) == 0 && found) {
    env["HOME"] = entry.pw_dir;
    env["USER"] = entry.pw_name;
    env["LOGNAME"] = entry.pw_name;
    env["SHELL"] = entry.pw_shell && *entry.pw_shell ? entry.pw_shell : "/bin/sh";
  } else {
    // A user the system's database does not list: the session's own words, or the root folder.
    for (const char* name : {"HOME", "USER", "LOGNAME"}) {
      const auto it = p.env.find(name);
      if (it != p.env.end()) env[name] = it->second;
    }
    env.emplace("HOME", "/");
    env["SHELL"] = "/bin/sh";
  }
  env["PATH"] = kDefaultPath;
  for (const char* name : kSessionVariables) {
    const auto it = p.env.find(name);
    if (it != p.env.end() && !it->second.empty()) env[name] = it->second;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint32_t sessionOfProcess(uint32_t pid) {
  if (pid == 0) return 0;
  const auto uids = statusNumbers(readAll("/proc/" + std::to_string(pid) + "/status"), "Uid");
  if (!uids || uids->empty()) return 0;
  return static_cast<uint32_t>((*uids)[0]);
}

quarlo::Error launchInSession(uint32_t session, const std::string& path) {
  uid_t uid = session;
  std::vector<std::string> within;
  if (session == 0) {
    char* name = nullptr;
    if (sd_seat_get_active("seat0", &name, &uid) < 0 || !name) {
      std::free(name);
      return quarlo::Error("за консолью никто не работает");
    }
    within.emplace_back(name);
    std::free(name);
  } else {
    within = activeSessions(uid);
  }
  auto process = graphicalProcess(uid, within);
  if (!process && !within.empty()) process = graphicalProcess(uid, {});
  if (!process) return quarlo::Error("пользователь " + std::to_string(uid) + " не вошёл в графический сеанс");

  linux_backend::StartSpec spec;
  spec.path = path;
  spec.env = userEnvironment(*process);
  spec.folder = folderOf(path);
  spec.as = process->who;
  return linux_backend::startDetachedProcess(spec);
}

quarlo::Error startDetached(const std::string& path, const std::vector<std::string>& args) {
  linux_backend::StartSpec spec;
  spec.path = path;
  spec.args = args;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool managers = std::any_of(std::begin(kManagerVariables), std::end(kManagerVariables),
                                      [&](const char* v) { return name == v; });
    if (!managers) spec.env.push_back(entry);
  }
  return linux_backend::startDetachedProcess(spec);
}

const char* runnerFileName() { return "quarlo"; }

}  // namespace platform
