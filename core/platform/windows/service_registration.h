#pragma once
// The parts of a service registration the Windows backend derives from a ServiceSpec: the
// binary path as the manager stores it, the service's access list and its recovery actions.
// Kept apart from the manager calls so tests can read them: Wine's manager accepts the access
// list and the recovery actions but keeps no record of either.
#include <windows.h>

#include <string>

#include "platform/service_manager.h"
#include "quarlo/error.h"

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

// The manager calls a registration makes on an open service, as a table so a test can make one
// fail and see what the others were handed (Wine's manager never fails them and keeps none).
struct RegistrationCalls {
  BOOL(WINAPI* changeConfig)(SC_HANDLE, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR,
                             LPCWSTR);
  BOOL(WINAPI* changeConfig2)(SC_HANDLE, DWORD, LPVOID);
  BOOL(WINAPI* setObjectSecurity)(SC_HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
};
const RegistrationCalls& managerCalls();

// The SID type, the access list and the recovery actions: each best effort, as a registration
// that lacks one still runs the service.
void applyExtras(const RegistrationCalls& calls, SC_HANDLE service, const ServiceSpec& spec);

// Points an existing registration at spec.binaryPath (always quoted) and applies the extras,
// also when the path could not be changed: the access list and the recovery actions must not
// be left as an older registration had them. The path change's failure is the result.
quarlo::Error reRegister(const RegistrationCalls& calls, SC_HANDLE service, const ServiceSpec& spec);

}  // namespace platform::win
