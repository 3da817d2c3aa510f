#pragma once
// The side of the service manager a service process sees: whether the manager started this
// process, the state it reports back, and the control requests it receives.
#include <chrono>
#include <memory>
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

// The host of this process. Create it before starting any thread: on Linux it takes over the
// termination signals for the whole process.
std::unique_ptr<ServiceHost> serviceHost();

// Full path of the running executable.
quarlo::Result<std::string> executablePath();

}  // namespace platform
