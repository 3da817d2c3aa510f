#pragma once
// Entry points of the service body for the program's commands and the service manager.
#include "quarlo/error.h"
#include "svc/stop_signal.h"

namespace svc {

// The service body with the components of this build; returns when stop is raised (no error)
// or when the control channel cannot be created (that error).
quarlo::Error runService(StopSignal& stop);

// "run": the service body in the console until SIGINT or SIGTERM; the process exit status.
int runInConsole();

}  // namespace svc
