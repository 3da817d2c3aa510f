#pragma once
// The machine's service manager, as the service's own commands and the bridge library need it:
// connect, open a service, query its state, start, stop, create or reconfigure, delete.
// Windows puts the service control manager behind it, Linux systemd; tests use a manager that
// runs the service as a child process. Waiting is the caller's business, built on query().
#include <chrono>
#include <memory>
#include <string>

#include "quarlo/error.h"

namespace platform {

// States as the Windows control manager numbers them, so callers compare with the same values
// on every platform.
enum class ServiceState : int {
  Unknown = 0,
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Error code of open() when the manager knows no service of that name (the Windows code,
// ERROR_SERVICE_DOES_NOT_EXIST).
inline constexpr int kServiceDoesNotExist = 1060;

// What a caller is allowed to do. A connection for `connect` and a service opened for
// `queryStart` are what an ordinary interactive user holds; `full` is the installer's.
enum class ManagerAccess { connect, full };
enum class ServiceAccess { queryStart, full };

// Everything a registration says about the service. Each backend expresses it in its own
// terms (service record, unit file, access rule) and keeps to it as closely as it can.
struct ServiceSpec {
  std::string name;
  std::string displayName;
  std::string description;
  std::string binaryPath;  // full path of the executable, without arguments
  // Recovery: restart after the first delay on the first failure, after the later delay on
  // every further one; the failure count starts afresh after resetAfter.
  std::chrono::seconds restartFirst{5};
  std::chrono::seconds restartLater{30};
  std::chrono::seconds resetAfter{86400};
  // Interactive (locally logged-on, active) users may start it, but not stop or change it.
  bool usersMayStart = true;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual quarlo::Result<ServiceState> query() = 0;
  // Asks for a start and returns; the service may still be starting.
  virtual quarlo::Error start() = 0;
  // Sends the stop request and returns; the service may still be stopping.
  virtual quarlo::Error stop() = 0;
  // Points the registration at the ServiceSpec's binaryPath again and refreshes what the
  // backend derives from it; the service's other settings stay.
  virtual quarlo::Error reconfigure(const ServiceSpec& spec) = 0;
  // Removes the registration (on Windows: marks it for deletion once stopped).
  virtual quarlo::Error remove() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Fails with kServiceDoesNotExist when no service of that name is registered.
  virtual quarlo::Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess access) = 0;
  // Registers a new service with automatic start at boot and the ServiceSpec's recovery and rights.
  virtual quarlo::Result<std::unique_ptr<Service>> create(const ServiceSpec& spec) = 0;
};

// The manager of this machine (chosen by the backend the program links). An error means the
// manager cannot be reached at all.
quarlo::Result<std::unique_ptr<ServiceManager>> connectServiceManager(ManagerAccess access);

}  // namespace platform
