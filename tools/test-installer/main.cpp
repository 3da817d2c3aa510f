// quarlo-test-installer: records how it was started, as one JSON file, and exits 0.
//
// The record holds the arguments, the real and effective user and group, the supplementary
// groups, the process, parent, process group and session IDs, the current folder, the whole
// environment, the blocked and ignored signal sets (hexadecimal, as /proc shows them) and the
// open descriptors. It goes to $QUARLO_TEST_RECORD_DIR/NAME.PID.json when that variable is set,
// else beside the program as PROGRAM.PID.json; written to a temporary name and renamed, so a
// reader never sees half of it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*e->d_name && !*end && fd != own) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return fds;
}

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json record;
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  record["exe"] = selfPath();
  record["uid"] = ::getuid();
  record["euid"] = ::geteuid();
  record["gid"] = ::getgid();
  record["egid"] = ::getegid();
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(0, n)));
  record["groups"] = groups;
  record["pid"] = ::getpid();
  record["ppid"] = ::getppid();
  record["pgid"] = ::getpgrp();
  record["sid"] = ::getsid(0);
  char cwd[PATH_MAX];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  record["env"] = env;
  record["sig_blocked"] = statusField("SigBlk");
  record["sig_ignored"] = statusField("SigIgn");
  record["fds"] = openDescriptors();

  std::string target;
  const std::string pid = std::to_string(::getpid());
  if (const char* dir = std::getenv("QUARLO_TEST_RECORD_DIR"); dir && *dir) {
    const std::string name = argv[0] ? argv[0] : "program";
    target = std::string(dir) + "/" + name.substr(name.find_last_of('/') + 1) + "." + pid + ".json";
  } else {
    target = record["exe"].get<std::string>() + "." + pid + ".json";
  }
  const std::string tmp = target + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << record.dump(2) << "\n";
    if (!out) return 1;
  }
  return std::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : 1;
}
