#include "svc/install.h"

#include <thread>

#include "platform/state_files.h"

namespace svc {

platform::ServiceSpec serviceSpec(const std::string& binaryPath) {
  platform::ServiceSpec spec;
  spec.name = kServiceName;
  spec.displayName = "Quarlo";
  spec.description = "Подключение Quarlo";
  spec.binaryPath = binaryPath;
  spec.restartFirst = std::chrono::seconds(5);
  spec.restartLater = std::chrono::seconds(30);
  spec.resetAfter = std::chrono::seconds(86400);
  spec.usersMayStart = true;  // the bridge library starts it from an ordinary user's app
  return spec;
}

// Polls until the service reports Stopped, sleeping between queries. A failed query also ends the
// wait, and since nothing is returned, callers carry on after the last attempt whatever the state
// is.
void waitStopped(platform::Service& service, const StopWait& wait) {
  for (int i = 0; i < wait.attempts; ++i) {
    auto state = service.query();
    if (!state.ok() || state.value == platform::ServiceState::Stopped) return;
    std::this_thread::sleep_for(wait.interval);
  }
}

quarlo::Error install(platform::ServiceManager& manager, const std::string& binaryPath) {
  const platform::ServiceSpec spec = serviceSpec(binaryPath);
  auto service = manager.open(kServiceName, platform::ServiceAccess::full);
  if (!service.ok()) {
    // Only a missing service leads to create; any other failure to open it goes back to the
    // caller.
    if (service.error.code != platform::kServiceDoesNotExist) return service.error;
    service = manager.create(spec);
    if (!service.ok()) return service.error;
  } else {
    // A re-registration that fails still leaves a service that can be restarted.
    (void)service.value->reconfigure(spec);
  }
  (void)service.value->stop();  // not running is fine
  waitStopped(*service.value);
  return service.value->start();
}

quarlo::Error uninstall(platform::ServiceManager& manager, const std::string& dataFolder) {
  auto service = manager.open(kServiceName, platform::ServiceAccess::full);
  if (!service.ok()) return {};
  (void)service.value->stop();
  waitStopped(*service.value);
  (void)platform::removeTree(dataFolder);
  return service.value->remove();
}

}  // namespace svc
