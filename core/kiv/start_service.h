#pragma once
// Starting the service when nobody serves the control channel, and waiting until it answers.
#include <chrono>

#include "platform/service_manager.h"
#include "quarlo/error.h"

namespace kiv {

inline constexpr const char* kServiceName = "quarlo";

struct StartWait {
  int attempts = 60;
  std::chrono::milliseconds interval{250};
  std::chrono::milliseconds statusTimeout{1000};
};

// Starts the service through the machine's manager and waits until it runs and answers
// "status". The error carries the message for the user.
quarlo::Error startService(platform::ServiceManager* manager, const StartWait& wait = {});

// The same with the manager of this machine; an unreachable manager gives its message.
quarlo::Error startService();

}  // namespace kiv
