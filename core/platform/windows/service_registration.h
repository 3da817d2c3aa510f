#pragma once
// The parts of a service registration the Windows backend derives from a ServiceSpec: the
// binary path as the manager stores it, the service's access list and its recovery actions.
// Kept apart from the manager calls so tests can read them: Wine's manager accepts the access
// list and the recovery actions but keeps no record of either.
#include <windows.h>

#include <string>

#include "platform/service_manager.h"

namespace platform::win {

// The path as one command-line argument: quoted when it holds a blank (a Windows path holds no
// quotes to escape, and an executable's path never ends in a backslash).
std::wstring binaryPathArgument(const std::string& path);
// A re-registration always quotes it.
std::wstring quotedBinaryPath(const std::string& path);

// Rights on the service object: the system runs it, administrators manage it, interactive
// users may query it and (with usersMayStart) start it, service log-on users may query it.
std::wstring serviceAccessSddl(bool usersMayStart);

struct RecoveryActions {
  SC_ACTION actions[2];
  SERVICE_FAILURE_ACTIONSW info;
};
// Restart after spec.restartFirst on the first failure and after spec.restartLater on every
// later one (the manager repeats the last action), the count reset after spec.resetAfter.
// The result points into itself: keep it in place while the manager reads it.
void recoveryActions(const ServiceSpec& spec, RecoveryActions& out);

}  // namespace platform::win
