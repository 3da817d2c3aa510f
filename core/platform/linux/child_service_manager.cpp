/*
 * Implements the service manager on plain files in one folder: a registration holding the binary's
 * path, a pid file, a lock and logs for each service. Objects keep only folder and name and reread
 * the files on each call, so several processes can work on the same services. Starting takes the
 * lock, checks registration and pid file, then forks a detached process whose pid is recorded
 * before the call returns. Querying and stopping find the process through that pid.
 */
#include "child_service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::child {
namespace {

quarlo::Error sysError(const std::string& what, int e) { return quarlo::Error(what + ": " + std::strerror(e), e); }

// Best effort: when the log cannot be opened the line is dropped and the logged operation goes on.
void logCall(const std::string& folder, const std::string& line) {
  const std::string path = folder + "/calls.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  // One write per line: O_APPEND keeps lines from concurrent callers whole.
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
  ::close(fd);
}

// A missing or empty file gives an empty string, which start() takes for a missing registration
// and pid() turns into 0.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Written beside the target and renamed over it, so a reader sees the old or the new text whole.
// The pid in the temporary name keeps two processes from writing to the same one.
quarlo::Error writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return sysError(tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError(path, errno);
  return {};
}

// Alive and not a zombie waiting for a parent that does not reap.
bool processRuns(pid_t pid) {
  // kill() with 0 or a negative pid would address process groups, so these are ruled out first.
  // Signal 0 only tests that the process exists.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "812 (a) b) S 1" the last ')' is at 9 and the state letter at 11.
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  char state = all[close + 2];
  return state != 'Z' && state != 'X';
}

class ChildService : public Service {
 public:
  ChildService(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

  quarlo::Result<ServiceState> query() override {
    logCall(folder_, "query " + name_);
    // The registration is checked before the process, so a removed service gives this error even
    // while its process still runs.
    if (!registered()) return quarlo::Error("служба " + name_ + " удалена", kServiceDoesNotExist);
    return processRuns(pid()) ? ServiceState::Running : ServiceState::Stopped;
  }

  quarlo::Error start() override {
    logCall(folder_, "start " + name_);
    // Concurrent starts, from any process, see one another: only the first one runs the service.
    const std::string lockPath = folder_ + "/" + name_ + ".lock";
    // The forked children share this lock until they exit or exec. O_CLOEXEC drops it at the exec;
    // otherwise the running service would hold it and block every later start.
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return sysError("запуск " + name_, errno);
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    quarlo::Error result;
    const std::string binary = readFirstLine(regPath());
    if (binary.empty()) result = quarlo::Error("служба " + name_ + " удалена", kServiceDoesNotExist);
    else if (processRuns(pid())) result = quarlo::Error("служба " + name_ + " уже запущена", 1056);
    else result = spawn(binary);
    ::close(lock);
    return result;
  }

  quarlo::Error stop() override {
    logCall(folder_, "stop " + name_);
    pid_t p = pid();
    if (!processRuns(p)) return quarlo::Error("служба " + name_ + " не запущена", 1062);
    if (::kill(p, SIGTERM) != 0) return sysError("остановка " + name_, errno);
    return {};
  }

  quarlo::Error reconfigure(const ServiceSpec& spec) override {
    logCall(folder_, "reconfigure " + name_ + " " + spec.binaryPath);
    // Only the file changes: a running process goes on with the old binary, and the next start()
    // reads the new path.
    return writeFile(regPath(), spec.binaryPath + "\n");
  }

  quarlo::Error remove() override {
    logCall(folder_, "remove " + name_);
    if (::unlink(regPath().c_str()) != 0) return sysError("удаление " + name_, errno);
    return {};
  }

 private:
  std::string regPath() const { return folder_ + "/" + name_ + ".svc"; }
  std::string pidPath() const { return folder_ + "/" + name_ + ".pid"; }
  bool registered() const { return ::access(regPath().c_str(), F_OK) == 0; }
  // The pid file stays behind when the process ends, so the result means something only together
  // with processRuns().
  pid_t pid() const { return static_cast<pid_t>(std::atol(readFirstLine(pidPath()).c_str())); }

  // Double fork, so the service belongs to no caller (as under a real manager) and a caller
  // never has to reap it. Between fork and exec only async-signal-safe calls are made, since
  // the caller may have other threads.
  quarlo::Error spawn(const std::string& binary) {
    // These strings are built before the fork because allocating memory in the child could hang on
    // a heap lock another thread held.
    const std::string pidFile = pidPath();
    const std::string pidTmp = pidFile + ".tmp." + std::to_string(::getpid());
    const std::string logFile = folder_ + "/" + name_ + ".log";
    const char* argv[] = {binary.c_str(), "run", nullptr};
    pid_t mid = ::fork();
    if (mid < 0) return sysError("запуск " + name_, errno);
    if (mid == 0) {
      ::setsid();
      pid_t svc = ::fork();
      if (svc < 0) ::_exit(1);
      if (svc == 0) {
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
          ::dup2(log, 1);
          ::dup2(log, 2);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
      }
      // The middle process writes the pid in decimal by hand, since the usual formatting may
      // allocate. For 4071 the loop collects "1704", and the copy below turns it round to "4071"
      // plus a newline.
      char digits[24];
      int len = 0;
      for (long v = svc; v > 0; v /= 10) digits[len++] = static_cast<char>('0' + v % 10);
      char text[26];
      for (int i = 0; i < len; ++i) text[i] = digits[len - 1 - i];
      text[len++] = '\n';
      int fd = ::open(pidTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(1);
      bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
      ::close(fd);
      ::_exit(ok && ::rename(pidTmp.c_str(), pidFile.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    // Success means the second fork worked and the pid file is in place, so the next start() to
    // get the lock sees this process. A failed execv is not reported here; it shows up later as a
    // stopped service.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return quarlo::Error("запуск " + name_ + " не удался", 1053);
    return {};
  }

  std::string folder_;
  std::string name_;
};

class ChildManager : public ServiceManager {
 public:
  explicit ChildManager(std::string folder) : folder_(std::move(folder)) {}

  // The requested access is ignored: each opened service offers all operations.
  quarlo::Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess) override {
    logCall(folder_, "open " + name);
    if (::access((folder_ + "/" + name + ".svc").c_str(), F_OK) != 0)
      return quarlo::Error("служба " + name + " не найдена", kServiceDoesNotExist);
    return std::unique_ptr<Service>(std::make_unique<ChildService>(folder_, name));
  }

  quarlo::Result<std::unique_ptr<Service>> create(const ServiceSpec& spec) override {
    logCall(folder_, "create " + spec.name + " " + spec.binaryPath);
    const std::string reg = folder_ + "/" + spec.name + ".svc";
    if (::access(reg.c_str(), F_OK) == 0) return quarlo::Error("служба " + spec.name + " уже есть", 1073);
    if (auto e = writeFile(reg, spec.binaryPath + "\n")) return e;
    return std::unique_ptr<Service>(std::make_unique<ChildService>(folder_, spec.name));
  }

 private:
  std::string folder_;
};

}  // namespace

quarlo::Result<std::unique_ptr<ServiceManager>> connect(const std::string& folder) {
  struct stat st{};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return quarlo::Error("менеджер служб недоступен: " + folder, ENOENT);
  return std::unique_ptr<ServiceManager>(std::make_unique<ChildManager>(folder));
}

}  // namespace platform::child
