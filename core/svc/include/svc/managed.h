#pragma once
// The service process as the machine's manager runs it.
#include <functional>

#include "platform/service_host.h"
#include "quarlo/error.h"
#include "svc/stop_signal.h"

namespace svc {

using Body = std::function<quarlo::Error(StopSignal&)>;

// Reports start pending, runs body in its own thread, reports running and answers controls
// until a stop request (stop pending, stop raised, wait for the body) or until the body ends
// by itself. Returns the process exit status: 1 when the body ended with an error.
int runManaged(platform::ServiceHost& host, const Body& body);

}  // namespace svc
