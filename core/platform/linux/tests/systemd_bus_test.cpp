// The systemd backend's real D-Bus calls, against the fake manager on a private bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_systemd_bus.h"
#include "systemd_files.h"
#include "systemd_service_manager.h"
#include "test_support.h"

namespace platform::systemd {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystemdBus;

using platform::testing::readFile;
using platform::testing::TempDir;

// Polls up to 200 times, 25 ms apart, so for about five seconds. A failed query counts as Unknown
// and is tried again. The last state seen is returned, so a failed check prints where the service
// got stuck.
ServiceState waitFor(Service& s, ServiceState want) {
  ServiceState st = ServiceState::Unknown;
  for (int i = 0; i < 200 && st != want; ++i) {
    auto q = s.query();
    st = q.ok() ? q.value : ServiceState::Unknown;
    if (st != want) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return st;
}

TEST(SystemdBus, BusWithoutSystemdMeansNoManager) {
  const TempDir tmp("nosd");
  const fs::path& dir = tmp.path();
  // The bus itself works, but no manager is on it, so connect has to find that out and fail.
  testing::PrivateBus bus(dir.string());
  auto m = connect(bus.address(), Places{(dir / "units").string(), (dir / "rules").string()});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error.text.find("менеджер служб не отвечает"), std::string::npos) << m.error.text;
}

TEST(SystemdBus, EveryManagerStepOverTheBus) {
  const TempDir tmp("sdbus");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "with space");
  {
    FakeSystemdBus fake(dir.string());
    ASSERT_TRUE(fake.ready());
    auto m = connect(fake.address(), Places{fake.unitDir(), fake.polkitDir()});
    ASSERT_TRUE(m.ok()) << m.error.text;

    EXPECT_EQ(m.value->open("quarlo", ServiceAccess::queryStart).error.code, kServiceDoesNotExist);
    // Each takeCalls result holds only the calls since the previous one, so adding or dropping a
    // check changes what the next one sees.
    EXPECT_EQ(fake.takeCalls(), "LoadUnit quarlo.service\n");

    // A service that never reports ready, from a folder whose name needs quoting.
    const fs::path script = dir / "with space" / "svc.sh";
    // The script becomes sleep and never sends a readiness message, so the notify service stays in
    // StartPending. Its 30 seconds outlast the five that waitFor allows.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(script, fs::perms::owner_all);
    ServiceSpec spec;
    spec.name = "quarlo";
    spec.displayName = "Quarlo";
    spec.description = "Подключение Quarlo";
    spec.binaryPath = script.string();
    auto svc = m.value->create(spec);
    ASSERT_TRUE(svc.ok()) << svc.error.text;
    // The manager reloads once to learn of the new unit file and again after enabling it, and only
    // then is the unit loaded. runtime=0 makes the enabling survive a reboot.
    EXPECT_EQ(fake.takeCalls(), "Reload\nEnableUnitFiles quarlo.service runtime=0 force=1\nReload\nLoadUnit quarlo.service\n");
    EXPECT_EQ(readFile(fs::path(fake.unitDir()) / "quarlo.service"), unitText(spec));
    EXPECT_EQ(readFile(fs::path(fake.polkitDir()) / "50-quarlo.rules"), polkitRuleText(spec));
    // Mode 0644: everyone may read the unit, only its owner may write it.
    EXPECT_EQ(fs::status(fs::path(fake.unitDir()) / "quarlo.service").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(svc.value->query().value, ServiceState::Stopped);
    ASSERT_FALSE(svc.value->start());
    EXPECT_EQ(waitFor(*svc.value, ServiceState::StartPending), ServiceState::StartPending)
        << "started but not yet ready";
    ASSERT_FALSE(svc.value->stop());
    EXPECT_EQ(waitFor(*svc.value, ServiceState::Stopped), ServiceState::Stopped);
    // The log may also hold a line on the process's exit, which is cut off here. Without one, find
    // returns npos and substr keeps the whole log.
    const std::string calls = fake.takeCalls();
    EXPECT_EQ(calls.substr(0, calls.find("exited")),
              "StartUnit quarlo.service replace\nStopUnit quarlo.service replace\n");

    spec.binaryPath = "/opt/other/quarlo-service";
    ASSERT_FALSE(svc.value->reconfigure(spec));
    EXPECT_NE(readFile(fs::path(fake.unitDir()) / "quarlo.service").find("ExecStart=\"/opt/other/quarlo-service\" run"),
              std::string::npos);
    // Rewriting the unit takes only a reload, as it stays enabled.
    EXPECT_EQ(fake.takeCalls(), "Reload\n");

    ASSERT_FALSE(svc.value->remove());
    EXPECT_EQ(fake.takeCalls(), "DisableUnitFiles quarlo.service runtime=0\nReload\n");
    EXPECT_FALSE(fs::exists(fs::path(fake.unitDir()) / "quarlo.service"));
    EXPECT_FALSE(fs::exists(fs::path(fake.polkitDir()) / "50-quarlo.rules"));
    // After removal the name gives the same error code as before the service was created.
    EXPECT_EQ(m.value->open("quarlo", ServiceAccess::full).error.code, kServiceDoesNotExist);
  }
}

}  // namespace
}  // namespace platform::systemd
