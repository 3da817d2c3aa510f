// libkiv.so as shipped (systemd over D-Bus) starting the real service through the fake manager
// on a private bus, which runs it as a notify unit the way systemd would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../messages.h"
#include "fake_systemd_bus.h"
#include "kiv_fixture.h"
#include "systemd_files.h"

namespace {

using namespace kivtest;
namespace fs = std::filesystem;

// Puts the channel, the state folder and a private bus under one temporary folder and points the
// library at them through the environment. Each test checks that the bus is ready, writes a unit
// file or leaves it out, and only then loads the library, calls it and compares the recorded bus
// calls.
class KivSystemd : public ::testing::Test {
 protected:
  KivSystemd() : dir_("kivsd") {
    useChannel(dir_ / "quarlo.sock");
    ::setenv("STATE_DIRECTORY", (dir_ / "state").c_str(), 1);
    fake_ = std::make_unique<platform::systemd::testing::FakeSystemdBus>(dir_.path().string());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fake_->address().c_str(), 1);
  }
  void installUnit() {
    platform::ServiceSpec spec;
    spec.name = "quarlo";
    spec.description = "Подключение Quarlo";
    spec.binaryPath = QUARLO_SERVICE_BINARY;
    // The stream is a temporary, so the unit file is flushed and closed before the library's first
    // call looks for it.
    std::ofstream(fs::path(fake_->unitDir()) / "quarlo.service") << platform::systemd::unitText(spec);
  }
  TempDir dir_;
  // Declared after dir_, so the bus goes away before the folder it works in.
  std::unique_ptr<platform::systemd::testing::FakeSystemdBus> fake_;
};

TEST_F(KivSystemd, FirstCallStartsTheStoppedServiceOverTheBus) {
  ASSERT_TRUE(fake_->ready());
  installUnit();
  Kiv kiv(KIV_LIBRARY);
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), "");
  const std::string calls = fake_->takeCalls();
  // Compares just the part before the first notify line, which fixes the order: one load, then one
  // start. Without such a line find gives npos, the whole log is compared, and the next check
  // reports it.
  EXPECT_EQ(calls.substr(0, calls.find("notify")), "LoadUnit quarlo.service\nStartUnit quarlo.service replace\n");
  EXPECT_NE(calls.find("notify READY=1"), std::string::npos) << calls;
  EXPECT_EQ(kiv.get(), "");
  // The earlier takeCalls emptied the record, so this sees only what the second kivGet caused.
  EXPECT_EQ(fake_->takeCalls(), "") << "a running service is used without the manager";
}

TEST_F(KivSystemd, UnitMissingMeansNotInstalled) {
  ASSERT_TRUE(fake_->ready());
  Kiv kiv(KIV_LIBRARY);
  EXPECT_EQ(kiv.on("c", nullptr, nullptr), -1);
  EXPECT_EQ(kiv.error(), kiv::kNotInstalled);
  // The failed load ends the attempt, and no StartUnit follows.
  EXPECT_EQ(fake_->takeCalls(), "LoadUnit quarlo.service\n");
}

}  // namespace
