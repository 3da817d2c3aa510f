/*
 * Asks the service manager to start the service, then polls both its state and its channel until
 * it answers, turning each way to fail into a text for the user.
 */
#include "start_service.h"

#include <thread>

#include "ipc/ipc.h"
#include "messages.h"

namespace kiv {

quarlo::Error startService(platform::ServiceManager* manager, const StartWait& wait) {
  if (!manager) return quarlo::Error(kManagerUnavailable);
  auto svc = manager->open(kServiceName, platform::ServiceAccess::queryStart);
  if (!svc.ok()) {
    if (svc.error.code == platform::kServiceDoesNotExist) return quarlo::Error(kNotInstalled);
    return quarlo::Error(kStopped);
  }
  // It may be starting or running already; whether it answers is what counts.
  (void)svc.value->start();
  // The defaults make 60 attempts with 59 pauses of 250 ms, 14.75 s in all, plus the time the
  // status calls take.
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    auto state = svc.value->query();
    // Running alone is not enough: the process can be up before its channel accepts a call.
    if (state.ok() && state.value == platform::ServiceState::Running) {
      ipc::Req status;
      status.cmd = "status";
      if (ipc::Call(status, wait.statusTimeout).ok()) return {};
    }
    if (attempt + 1 < wait.attempts) std::this_thread::sleep_for(wait.interval);
  }
  return quarlo::Error(kWontStart);
}

quarlo::Error startService() {
  auto manager = platform::connectServiceManager(platform::ManagerAccess::connect);
  if (!manager.ok()) return quarlo::Error(kManagerUnavailable);
  return startService(manager.value.get());
}

}  // namespace kiv
