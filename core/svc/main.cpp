// quarlo-service: the tunnel service program. Started by the machine's service manager it runs
// the service and ignores its command line; otherwise its first argument is the command.
#include <cstdio>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/service_host.h"
#include "platform/service_manager.h"
#include "svc/install.h"
#include "svc/managed.h"
#include "svc/run.h"
#include "svc/state.h"

namespace {

int fail(const quarlo::Error& e) {
  std::string line = e.text.empty() ? "ошибка " + std::to_string(e.code) : e.text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

int installCommand() {
  auto exe = platform::executablePath();
  if (!exe.ok()) return fail(exe.error);
  auto manager = platform::connectServiceManager(platform::ManagerAccess::full);
  if (!manager.ok()) return fail(manager.error);
  if (quarlo::Error e = svc::install(*manager.value, exe.value)) return fail(e);
  return 0;
}

int uninstallCommand() {
  auto manager = platform::connectServiceManager(platform::ManagerAccess::full);
  if (!manager.ok()) return fail(manager.error);
  if (quarlo::Error e = svc::uninstall(*manager.value, svc::StateFile::defaultFolder())) return fail(e);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Each connection's thread would otherwise get an allocation arena of its own, which the C
  // library keeps after the thread ends: a burst of 200 clients left 170 MB behind. Two arenas
  // keep a burst within a few MB of idle; the tunnel's data path does not allocate per packet.
  mallopt(M_ARENA_MAX, 2);
#endif
  if (platform::startedByServiceManager()) {
    // Before any thread: the host takes the stop signals.
    return platform::runAsService(svc::kServiceName, [](platform::ServiceHost& host) {
      return svc::runManaged(host, [](svc::StopSignal& stop) {
        quarlo::Error e = svc::runService(stop);
        if (e) fail(e);  // the manager's log keeps why the service ended by itself
        return e;
      });
    });
  }
  const std::string cmd = argc > 1 && argv[1] ? argv[1] : "";
  if (cmd == "install") return installCommand();
  if (cmd == "uninstall") return uninstallCommand();
  if (cmd == "run") return svc::runInConsole();
  return fail(quarlo::Error("команды: install | uninstall | run"));
}
