#pragma once
// The program's "install" and "uninstall": registering the service with the machine's manager,
// (re)starting it, and removing it together with its data folder.
#include <chrono>
#include <string>

#include "platform/service_manager.h"
#include "quarlo/error.h"

namespace svc {

inline constexpr const char* kServiceName = "quarlo";

// The registration of the service running from binaryPath.
platform::ServiceSpec serviceSpec(const std::string& binaryPath);

struct StopWait {
  int attempts = 40;
  std::chrono::milliseconds interval{250};
};

// Queries until the service is stopped or a query fails, at most `wait.attempts` times.
void waitStopped(platform::Service& service, const StopWait& wait = {});

// Creates or re-registers the service for binaryPath, stops it if it runs, starts it. The
// result of the start is the result.
quarlo::Error install(platform::ServiceManager& manager, const std::string& binaryPath);

// Stops and removes the service and deletes dataFolder. No service: success, nothing touched.
quarlo::Error uninstall(platform::ServiceManager& manager, const std::string& dataFolder);

}  // namespace svc
