#pragma once
// The side of the service manager a service process sees: whether the manager started this
// process, the state it reports back, and the control requests it receives.
#include <chrono>
#include <functional>
#include <string>

#include "platform/service_manager.h"
#include "quarlo/error.h"

namespace platform {

enum class ServiceControl { none, stop, interrogate };

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Tells the manager the process's state; exitCode matters only with Stopped.
  virtual void report(ServiceState state, int exitCode = 0) = 0;
  // The next control request, or none when nothing came within timeout.
  virtual ServiceControl next(std::chrono::milliseconds timeout) = 0;
};

// True when the machine's service manager started this process as the service.
bool startedByServiceManager();

// Runs body as the service `name` with the host of this process and returns body's exit
// status. Call it before starting any thread: on Linux the host takes over the termination
// signals of the whole process; on Windows body runs on the thread the control dispatcher
// starts, and this returns once the service has reported stopped (1 when the dispatcher
// could not reach the manager).
int runAsService(const std::string& name, const std::function<int(ServiceHost&)>& body);

// Full path of the running executable.
quarlo::Result<std::string> executablePath();

}  // namespace platform
