// This machine runs no systemd bus: connecting fails, which the bridge library reports as the
// manager being unreachable.
#include "systemd_service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform::systemd {
namespace {

TEST(SystemdManager, NoBusMeansNoManager) {
  const std::string sock = "/tmp/quarlo-nobus-" + std::to_string(::getpid());
  auto m = connect("unix:path=" + sock, Places{"/nonexistent", "/nonexistent"});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error.text.find("systemd"), std::string::npos) << m.error.text;
}

}  // namespace
}  // namespace platform::systemd
