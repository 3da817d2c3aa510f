// A service under systemd: started with $INVOCATION_ID and, as a notify unit, $NOTIFY_SOCKET;
// states go back through sd_notify; stop arrives as SIGTERM (SIGINT too, for a console).
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/service_host.h"

namespace platform {
namespace {

class SystemdHost : public ServiceHost {
 public:
  SystemdHost() {
    sigemptyset(&stopSignals_);
    sigaddset(&stopSignals_, SIGTERM);
    sigaddset(&stopSignals_, SIGINT);
    // Blocked here, inherited by every thread started later, taken only by next().
    pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);
  }

  void report(ServiceState state, int exitCode) override {
    switch (state) {
      case ServiceState::Running: sd_notify(0, "READY=1"); break;
      case ServiceState::StopPending: sd_notify(0, "STOPPING=1"); break;
      case ServiceState::Stopped:
        if (exitCode != 0) sd_notifyf(0, "EXIT_STATUS=%d", exitCode);
        break;
      default: break;
    }
  }

  ServiceControl next(std::chrono::milliseconds timeout) override {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    int sig = sigtimedwait(&stopSignals_, nullptr, &ts);
    return sig == SIGTERM || sig == SIGINT ? ServiceControl::stop : ServiceControl::none;
  }

 private:
  sigset_t stopSignals_;
};

}  // namespace

bool startedByServiceManager() {
  const char* invocation = std::getenv("INVOCATION_ID");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return invocation && *invocation && notify && *notify;
}

int runAsService(const std::string&, const std::function<int(ServiceHost&)>& body) {
  SystemdHost host;
  return body(host);
}

quarlo::Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return quarlo::Error(std::string("путь программы: ") + std::strerror(errno), errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace platform
