#include "process_start_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform::linux_backend {
namespace {

enum Step : int { stepSetsid = 1, stepFork, stepNull, stepGroups, stepGid, stepUid, stepFolder, stepExec };

const char* stepName(int step) {
  switch (step) {
    case stepSetsid: return "setsid";
    case stepFork: return "fork";
    case stepNull: return "/dev/null";
    case stepGroups: return "setgroups";
    case stepGid: return "setgid";
    case stepUid: return "setuid";
    case stepFolder: return "chdir";
    case stepExec: return "exec";
    default: return "start";
  }
}

struct Failure {
  int step;
  int err;
};

// What the children use, all built before the fork.
struct Prepared {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* folder;  // null: keep
  const Credentials* as;
};

[[noreturn]] void fail(int fd, int step) {
  const Failure f{step, errno};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the forked children of a threaded process: async-signal-safe calls only.
[[noreturn]] void detachedChild(const Prepared& p, int report) {
  if (::setsid() < 0) fail(report, stepSetsid);
  // The grandchild is no session leader, so it can never take a terminal as its own.
  const pid_t grandchild = ::fork();
  if (grandchild < 0) fail(report, stepFork);
  if (grandchild > 0) ::_exit(0);

  // Dispositions first: a signal let through by the new mask must meet the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(report, stepNull);
  for (int fd = 0; fd < 3; ++fd)
    if (null != fd && ::dup2(null, fd) < 0) fail(report, stepNull);
  // Everything from 3 up goes at the exec, the report pipe too (its end tells the parent that
  // the exec worked).
  if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
      if (fd != report) ::close(fd);
  }

  if (p.as) {
    if (::setgroups(p.as->groups.size(), p.as->groups.data()) != 0) fail(report, stepGroups);
    if (::setgid(p.as->gid) != 0) fail(report, stepGid);
    if (::setuid(p.as->uid) != 0) fail(report, stepUid);
  }
  if (p.folder && ::chdir(p.folder) != 0) fail(report, stepFolder);
  ::execve(p.path, p.argv, p.envp);
  fail(report, stepExec);
}

std::vector<char*> pointers(const std::vector<std::string>& texts, const std::string* first = nullptr) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

quarlo::Error startDetachedProcess(const StartSpec& spec) {
  const std::vector<char*> argv = pointers(spec.args, &spec.path);
  const std::vector<char*> envp = pointers(spec.env);
  const Prepared prepared{spec.path.c_str(), argv.data(), envp.data(),
                          spec.folder.empty() ? nullptr : spec.folder.c_str(), spec.as ? &*spec.as : nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return quarlo::Error(std::string("запуск: pipe: ") + std::strerror(errno), errno);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return quarlo::Error(std::string("запуск: fork: ") + std::strerror(err), err);
  }
  if (child == 0) {
    ::close(report[0]);
    detachedChild(prepared, report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends when the grandchild's exec closes its copy, or with a failure record.
  Failure f{};
  size_t got = 0;
  while (got < sizeof f) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof f) {
    return quarlo::Error(std::string("запуск: ") + stepName(f.step) + ": " + std::strerror(f.err), f.err);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return quarlo::Error("запуск: промежуточный процесс не завершился");
  return {};
}

}  // namespace platform::linux_backend
