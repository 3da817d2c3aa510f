/*
 * Turns a ServiceSpec into the strings and structures the service manager wants and applies them
 * to an open service. A new service is created with the path from binaryPathArgument and then
 * handed to applyExtras; an existing one goes through reRegister, which rewrites the path and runs
 * the same applyExtras. The manager calls arrive as a table, and managerCalls() is the one holding
 * the real functions.
 */
#include "service_registration.h"

#include "security_descriptor.h"
#include "win_text.h"

namespace platform::win {

std::wstring binaryPathArgument(const std::string& path) {
  const std::wstring w = widen(path);
  // An empty path takes the quoting branch as well and gives a bare pair of quotes.
  if (w.find_first_of(L" \t") == std::wstring::npos && !w.empty()) return w;
  return L"\"" + w + L"\"";
}

std::wstring quotedBinaryPath(const std::string& path) { return L"\"" + widen(path) + L"\""; }

std::wstring serviceAccessSddl(bool usersMayStart) {
  // RP is the start right; the interactive users' entry holds it only when they may start.
  return std::wstring(L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)") +
         (usersMayStart ? L"(A;;CCLCSWRPLOCRRC;;;IU)" : L"(A;;CCLCSWLOCRRC;;;IU)") + L"(A;;CCLCSWLOCRRC;;;SU)";
}

void recoveryActions(const ServiceSpec& spec, RecoveryActions& out) {
  auto ms = [](std::chrono::seconds s) { return static_cast<DWORD>(s.count() * 1000); };
  out.actions[0] = SC_ACTION{SC_ACTION_RESTART, ms(spec.restartFirst)};
  out.actions[1] = SC_ACTION{SC_ACTION_RESTART, ms(spec.restartLater)};
  out.info = SERVICE_FAILURE_ACTIONSW{};
  // The reset period is in seconds while the delays above are in milliseconds: a restartFirst of 5
  // s is stored as 5000.
  out.info.dwResetPeriod = static_cast<DWORD>(spec.resetAfter.count());
  out.info.cActions = 2;
  out.info.lpsaActions = out.actions;
}

const RegistrationCalls& managerCalls() {
  static const RegistrationCalls calls{ChangeServiceConfigW, ChangeServiceConfig2W, SetServiceObjectSecurity};
  return calls;
}

void applyExtras(const RegistrationCalls& calls, SC_HANDLE service, const ServiceSpec& spec) {
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  calls.changeConfig2(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid);
  // Without an access list nothing is set and the service keeps the one it has; a null list would
  // grant everyone full access.
  if (auto sd = SecurityDescriptor::fromSddl(serviceAccessSddl(spec.usersMayStart).c_str());
      sd.ok() && sd.value.dacl()) {
    calls.setObjectSecurity(service, DACL_SECURITY_INFORMATION, sd.value.get());
  }
  RecoveryActions recovery;
  recoveryActions(spec, recovery);
  calls.changeConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery.info);
}

quarlo::Error reRegister(const RegistrationCalls& calls, SC_HANDLE service, const ServiceSpec& spec) {
  const std::wstring path = quotedBinaryPath(spec.binaryPath);
  // Only the binary path changes; everything else keeps what the registration holds.
  const bool changed = calls.changeConfig(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                          path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Read before applyExtras, whose own calls may overwrite the thread's last error.
  const DWORD code = changed ? ERROR_SUCCESS : GetLastError();
  applyExtras(calls, service, spec);
  if (!changed) return sysError("служба " + spec.name + ": настройка", code);
  return {};
}

}  // namespace platform::win
