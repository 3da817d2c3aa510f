// What the backend hands the service control manager for a registration. Wine's manager takes
// the access list and the recovery actions without keeping them, so they are read here, before
// they are sent.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security_descriptor.h"
#include "service_registration.h"
#include "win_text.h"

namespace {

using platform::win::SecurityDescriptor;

// The two functions differ only for a path without a blank: the first registration leaves it bare,
// a later one quotes it. Cyrillic letters alone do not call for quotes, as the third case shows,
// while "Program Files" gets them both times.
TEST(ServiceRegistration, BinaryPathIsQuotedWhenItHoldsABlankAndAlwaysOnReRegistration) {
  struct Case {
    const char* path;
    const wchar_t* first;
    const wchar_t* again;
  };
  for (const Case& c : {Case{"C:\\Quarlo\\quarlo-service.exe", L"C:\\Quarlo\\quarlo-service.exe",
                             L"\"C:\\Quarlo\\quarlo-service.exe\""},
                        Case{"C:\\Program Files\\Quarlo\\quarlo-service.exe",
                             L"\"C:\\Program Files\\Quarlo\\quarlo-service.exe\"",
                             L"\"C:\\Program Files\\Quarlo\\quarlo-service.exe\""},
                        Case{"C:\\Приложения\\Quarlo\\quarlo-service.exe", L"C:\\Приложения\\Quarlo\\quarlo-service.exe",
                             L"\"C:\\Приложения\\Quarlo\\quarlo-service.exe\""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::win::binaryPathArgument(c.path), c.first);
    EXPECT_EQ(platform::win::quotedBinaryPath(c.path), c.again);
  }
}

// The rights each group holds on the service object.
ACCESS_MASK rightsOf(const SecurityDescriptor& sd, WELL_KNOWN_SID_TYPE who) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  // The SID is built in a local buffer and compared by value with the one inside each entry.
  CreateWellKnownSid(who, nullptr, sid, &size);
  PACL acl = sd.dacl();
  ACCESS_MASK mask = 0;
  // A descriptor without a list yields 0. Masks of several entries for the same SID are joined,
  // and they stay as written, with no mapping of generic rights, so the expectations name specific
  // rights.
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (GetAce(acl, i, reinterpret_cast<void**>(&ace)) && EqualSid(&ace->SidStart, sid)) mask |= ace->Mask;
  }
  return mask;
}

TEST(ServiceRegistration, InteractiveUsersMayStartButNotStopOrChangeTheService) {
  auto sd = SecurityDescriptor::fromSddl(platform::win::serviceAccessSddl(true).c_str());
  ASSERT_TRUE(sd.ok()) << sd.error.text;
  const ACCESS_MASK users = rightsOf(sd.value, WinInteractiveSid);
  // Compared for equality, so a right too many fails as surely as a missing one: neither
  // SERVICE_STOP nor SERVICE_CHANGE_CONFIG may slip in.
  EXPECT_EQ(users, static_cast<ACCESS_MASK>(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                            SERVICE_START | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL |
                                            READ_CONTROL));
  // From here each group is expressed through an earlier one. Processes logged on as services get
  // the interactive set less SERVICE_START, so a change to the users' mask shifts the later
  // expectations too.
  const ACCESS_MASK logon = rightsOf(sd.value, WinServiceSid);
  EXPECT_EQ(logon, users & ~static_cast<ACCESS_MASK>(SERVICE_START));
  const ACCESS_MASK system = rightsOf(sd.value, WinLocalSystemSid);
  EXPECT_EQ(system, users | SERVICE_STOP | SERVICE_PAUSE_CONTINUE);
  const ACCESS_MASK admins = rightsOf(sd.value, WinBuiltinAdministratorsSid);
  EXPECT_EQ(admins, system | SERVICE_CHANGE_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER);

  // With false, interactive users lose the start right and nothing else, which leaves the same
  // mask as the service logon group.
  auto closed = SecurityDescriptor::fromSddl(platform::win::serviceAccessSddl(false).c_str());
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(rightsOf(closed.value, WinInteractiveSid), logon);
}

TEST(ServiceRegistration, RecoveryRestartsAfterFiveThenThirtySecondsAndForgetsAfterADay) {
  platform::ServiceSpec spec;
  platform::win::RecoveryActions r;
  platform::win::recoveryActions(spec, r);
  // The reset period counts in seconds (24 * 60 * 60 = 86400), the delays below in milliseconds
  // (5000 is five seconds).
  EXPECT_EQ(r.info.dwResetPeriod, 86400u);
  ASSERT_EQ(r.info.cActions, 2u);
  // The info structure points into the same object's array, so r has to stay alive and in place
  // while info is used; a plain copy would still point at the original.
  EXPECT_EQ(r.info.lpsaActions, r.actions);
  EXPECT_EQ(r.actions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(r.actions[0].Delay, 5000u);
  EXPECT_EQ(r.actions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(r.actions[1].Delay, 30000u);
  // For the service manager a null command or reboot message means "leave as it is", not "clear
  // it".
  EXPECT_EQ(r.info.lpCommand, nullptr);
  EXPECT_EQ(r.info.lpRebootMsg, nullptr);
}

// What the manager was handed, for a table of calls whose path change may fail.
struct Recorded {
  // The one input, set before the call; the other fields are filled by the recording functions
  // below.
  bool failChange = false;
  std::wstring path;
  std::vector<DWORD> infoLevels;
  DWORD sidType = 0;
  std::string dacl;  // as SDDL text
  DWORD resetPeriod = 0;
  std::vector<DWORD> delays;
};
// Global because the recorders are plain function pointers with the system calls' signatures and
// have no parameter for a context.
Recorded recorded;

BOOL WINAPI recordChange(SC_HANDLE, DWORD, DWORD, DWORD, LPCWSTR path, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR,
                         LPCWSTR) {
  // Noted before the outcome is decided, so the failing case can check the path as well. A null
  // path, which asks for no change, is recorded as empty.
  recorded.path = path ? path : L"";
  if (!recorded.failChange) return TRUE;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
// Copies the values out during the call, so nothing recorded depends on how long the caller keeps
// its structures. The levels are kept in order of arrival.
BOOL WINAPI recordChange2(SC_HANDLE, DWORD level, LPVOID info) {
  recorded.infoLevels.push_back(level);
  if (level == SERVICE_CONFIG_SERVICE_SID_INFO) recorded.sidType = static_cast<SERVICE_SID_INFO*>(info)->dwServiceSidType;
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    recorded.resetPeriod = f->dwResetPeriod;
    for (DWORD i = 0; i < f->cActions; ++i) recorded.delays.push_back(f->lpsaActions[i].Delay);
  }
  return TRUE;
}
BOOL WINAPI recordSecurity(SC_HANDLE, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  // Only a call for the access list alone is recorded; with any further flag the text stays empty
  // and the comparison in the test fails.
  if (what == DACL_SECURITY_INFORMATION &&
      ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    recorded.dacl = platform::win::narrow(text);
    LocalFree(text);
  }
  return TRUE;
}

TEST(ServiceRegistration, ReRegistrationAppliesTheExtrasAlsoWhenThePathCannotChange) {
  const platform::win::RegistrationCalls calls{recordChange, recordChange2, recordSecurity};
  platform::ServiceSpec spec;
  spec.name = "quarlo";
  spec.binaryPath = "C:\\Program Files\\Quarlo\\quarlo-service.exe";
  // The list as the system writes it back, to compare with what the manager was handed.
  auto sd = SecurityDescriptor::fromSddl(platform::win::serviceAccessSddl(true).c_str());
  ASSERT_TRUE(sd.ok());
  wchar_t* text = nullptr;
  // Both sides pass through the same conversion, so differences in how the SDDL was spelled do not
  // matter.
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.value.get(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string wantDacl = platform::win::narrow(text);
  LocalFree(text);

  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the path change fails" : "the path changes");
    // Levels and delays are appended, so without a fresh record the second pass would see four of
    // each instead of two.
    recorded = Recorded{};
    recorded.failChange = fail;
    // A null service handle will do, since the recorders ignore it.
    const quarlo::Error e = platform::win::reRegister(calls, nullptr, spec);
    EXPECT_EQ(static_cast<bool>(e), fail) << e.text;
    if (fail) {
      // The later calls succeed, yet the path change's own error code must still be the one
      // reported.
      EXPECT_EQ(e.code, ERROR_ACCESS_DENIED);
      EXPECT_NE(e.text.find("служба quarlo: настройка"), std::string::npos) << e.text;
    }
    EXPECT_EQ(recorded.path, L"\"C:\\Program Files\\Quarlo\\quarlo-service.exe\"");
    // Outside the fail branch on purpose: the service SID, recovery actions and access list must
    // arrive in both cases. The vector also fixes the order, SID type before recovery actions.
    EXPECT_EQ(recorded.infoLevels,
              (std::vector<DWORD>{SERVICE_CONFIG_SERVICE_SID_INFO, SERVICE_CONFIG_FAILURE_ACTIONS}));
    EXPECT_EQ(recorded.sidType, static_cast<DWORD>(SERVICE_SID_TYPE_UNRESTRICTED));
    EXPECT_EQ(recorded.dacl, wantDacl);
    EXPECT_EQ(recorded.resetPeriod, 86400u);
    EXPECT_EQ(recorded.delays, (std::vector<DWORD>{5000, 30000}));
  }
}

}  // namespace
