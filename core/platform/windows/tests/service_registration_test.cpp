// What the backend hands the service control manager for a registration. Wine's manager takes
// the access list and the recovery actions without keeping them, so they are read here, before
// they are sent.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "security_descriptor.h"
#include "service_registration.h"

namespace {

using platform::win::SecurityDescriptor;

// An unquoted path with a blank is ambiguous to the system, which could try C:\Program.exe first,
// so it must be quoted even at the first registration. Letters outside ASCII are no reason for
// quotes, as the third case shows. quotedBinaryPath is expected to add them in all three cases.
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
  CreateWellKnownSid(who, nullptr, sid, &size);
  PACL acl = sd.dacl();
  ACCESS_MASK mask = 0;
  // A missing list yields 0. Several entries for one group add up, since their masks are joined.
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
  // The whole mask is compared, not single bits, so a right too many fails as well as a missing
  // one.
  EXPECT_EQ(users, static_cast<ACCESS_MASK>(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                            SERVICE_START | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL |
                                            READ_CONTROL));
  const ACCESS_MASK logon = rightsOf(sd.value, WinServiceSid);
  EXPECT_EQ(logon, users & ~static_cast<ACCESS_MASK>(SERVICE_START));
  const ACCESS_MASK system = rightsOf(sd.value, WinLocalSystemSid);
  // Each set builds on an earlier one: the system adds stop and pause to the users' rights, and
  // the administrators add changing, deleting and re-owning to the system's.
  EXPECT_EQ(system, users | SERVICE_STOP | SERVICE_PAUSE_CONTINUE);
  const ACCESS_MASK admins = rightsOf(sd.value, WinBuiltinAdministratorsSid);
  EXPECT_EQ(admins, system | SERVICE_CHANGE_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER);

  auto closed = SecurityDescriptor::fromSddl(platform::win::serviceAccessSddl(false).c_str());
  ASSERT_TRUE(closed.ok());
  // With false, interactive users are left with what the services group has: the same rights minus
  // SERVICE_START.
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
  // info points into r's own array, so r has to stay alive and in place for as long as info is
  // used.
  EXPECT_EQ(r.info.lpsaActions, r.actions);
  EXPECT_EQ(r.actions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(r.actions[0].Delay, 5000u);
  EXPECT_EQ(r.actions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(r.actions[1].Delay, 30000u);
  // Null leaves the manager's command and reboot message unchanged.
  EXPECT_EQ(r.info.lpCommand, nullptr);
  EXPECT_EQ(r.info.lpRebootMsg, nullptr);
}

}  // namespace
