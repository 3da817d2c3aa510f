/*
 * Builds, without calling the service manager, the values a registration is made of: the quoted
 * path, the access list text and the restart schedule.
 */
#include "service_registration.h"

#include "win_text.h"

namespace platform::win {

std::wstring binaryPathArgument(const std::string& path) {
  const std::wstring w = widen(path);
  // An unquoted command line is split at blanks, so C:\Program Files\q.exe gets quotes while
  // C:\q.exe stays bare; an empty path becomes a pair of quotes.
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
  // SC_ACTION delays are in milliseconds, so 5 s becomes 5000; dwResetPeriod below stays in
  // seconds.
  auto ms = [](std::chrono::seconds s) { return static_cast<DWORD>(s.count() * 1000); };
  out.actions[0] = SC_ACTION{SC_ACTION_RESTART, ms(spec.restartFirst)};
  out.actions[1] = SC_ACTION{SC_ACTION_RESTART, ms(spec.restartLater)};
  out.info = SERVICE_FAILURE_ACTIONSW{};
  out.info.dwResetPeriod = static_cast<DWORD>(spec.resetAfter.count());
  out.info.cActions = 2;
  out.info.lpsaActions = out.actions;
}

}  // namespace platform::win
