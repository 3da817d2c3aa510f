/*
 * Checks the text that the systemd backend writes: the unit file, the quoting of its command line,
 * the polkit rule and the two file names. The tests build a ServiceSpec and compare strings, so
 * they need neither a bus nor a running systemd. They show what is written, not how systemd or
 * polkit acts on it.
 */
#include "systemd_files.h"

#include <gtest/gtest.h>

namespace platform::systemd {
namespace {

ServiceSpec quarloSpec(std::string binary) {
  ServiceSpec s;
  s.name = "quarlo";
  s.displayName = "Quarlo";
  s.description = "Подключение Quarlo";
  s.binaryPath = std::move(binary);
  return s;
}

bool hasLine(const std::string& text, const std::string& line) {
  // The added newlines make only whole lines match, the first included: "RestartSec=5" is not
  // found in "RestartSec=50".
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(SystemdFiles, UnitStartsAtBootAsNotifyServiceAndRestartsOnFailure) {
  const std::string unit = unitText(quarloSpec("/usr/lib/quarlo/quarlo-service"));
  // The settings work together. StartLimitIntervalSec=0 lifts the limit on restarts, and the delay
  // grows from 5 to 30 seconds in one step. Exit status 1 is the one failure here that prevents a
  // restart. KillMode=process stops only the main process, so programs the service has started
  // live on.
  for (const char* line : {
           "[Unit]", "Description=Подключение Quarlo", "StartLimitIntervalSec=0", "[Service]", "Type=notify",
           "NotifyAccess=main", "ExecStart=\"/usr/lib/quarlo/quarlo-service\" run", "Restart=on-failure",
           "RestartPreventExitStatus=1",
           "RestartSec=5", "RestartSteps=1", "RestartMaxDelaySec=30", "KillMode=process", "StateDirectory=quarlo",
           "StateDirectoryMode=0700", "[Install]", "WantedBy=multi-user.target"}) {
    EXPECT_TRUE(hasLine(unit, line)) << line << "\n---\n" << unit;
  }
  // No user or group: the service runs as root, the stand-in for the local system account.
  EXPECT_EQ(unit.find("User="), std::string::npos);
  EXPECT_EQ(unit.find("DynamicUser"), std::string::npos);
}

TEST(SystemdFiles, ExecArgumentKeepsEveryCharacterLiteral) {
  // Inside the quotes systemd still expands % and $, so each is doubled: /opt/100%/svc becomes
  // /opt/100%%/svc. A quote or a backslash gets a backslash before it.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/quarlo/quarlo-service", "\"/opt/quarlo/quarlo-service\""},
      {"/opt/Quarlo VPN/bin/svc", "\"/opt/Quarlo VPN/bin/svc\""},
      {"/opt/100%/svc", "\"/opt/100%%/svc\""},
      {"/opt/$HOME/svc", "\"/opt/$$HOME/svc\""},
      {"/opt/a\"b\\c/svc", "\"/opt/a\\\"b\\\\c/svc\""},
  };
  for (const auto& c : cases) EXPECT_EQ(execArgument(c.in), c.out) << c.in;
  EXPECT_TRUE(hasLine(unitText(quarloSpec("/opt/Quarlo VPN/svc")), "ExecStart=\"/opt/Quarlo VPN/svc\" run"));
}

TEST(SystemdFiles, PolkitRuleGrantsOnlyStartToLocalActiveUsers) {
  const std::string rule = polkitRuleText(quarloSpec("/usr/bin/quarlo-service"));
  EXPECT_NE(rule.find("polkit.addRule(function(action, subject) {"), std::string::npos);
  EXPECT_NE(rule.find("action.id == \"org.freedesktop.systemd1.manage-units\""), std::string::npos);
  EXPECT_NE(rule.find("action.lookup(\"unit\") == \"quarlo.service\""), std::string::npos);
  EXPECT_NE(rule.find("action.lookup(\"verb\") == \"start\""), std::string::npos);
  EXPECT_NE(rule.find("subject.local && subject.active"), std::string::npos);
  EXPECT_NE(rule.find("return polkit.Result.YES;"), std::string::npos);
  // Stop, restart and reconfiguration stay with the administrators.
  EXPECT_EQ(rule.find("\"stop\""), std::string::npos);
  EXPECT_EQ(rule.find("\"restart\""), std::string::npos);
  EXPECT_EQ(polkitRuleName("quarlo"), "50-quarlo.rules");
  EXPECT_EQ(unitName("quarlo"), "quarlo.service");
}

}  // namespace
}  // namespace platform::systemd
