#include "systemd_files.h"

namespace platform::systemd {

std::string unitName(const std::string& serviceName) { return serviceName + ".service"; }

std::string polkitRuleName(const std::string& serviceName) { return "50-" + serviceName + ".rules"; }

std::string execArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;  // unit specifiers
      case '$': out += "$$"; break;  // environment expansion
      default: out += c;
    }
  }
  return out + "\"";
}

std::string unitText(const ServiceSpec& spec) {
  const auto secs = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  std::string t;
  t += "# " + spec.displayName + "\n";
  t += "[Unit]\n";
  t += "Description=" + spec.description + "\n";
  t += "Wants=network-pre.target\n";
  t += "After=network-pre.target\n";
  // Never give up restarting, as the Windows recovery actions never do.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + execArgument(spec.binaryPath) + " run\n";
  t += "Restart=on-failure\n";
  // Recovery is for a process that died. A service that ended by itself with its own error
  // (status 1: say, no channel to serve) would only fail the same way again, as on Windows,
  // where a stop with a service-specific code is no failure to recover from.
  t += "RestartPreventExitStatus=1\n";
  // First restart after restartFirst; systemd 254 and later grow the delay to restartLater
  // in one step. Older systemd ignores the two step keys and keeps restartFirst throughout.
  t += "RestartSec=" + secs(spec.restartFirst) + "\n";
  t += "RestartSteps=1\n";
  t += "RestartMaxDelaySec=" + secs(spec.restartLater) + "\n";
  // A stop ends the service process only, as on Windows: the installer the updater starts
  // runs "install", which stops this unit, and must outlive that stop.
  t += "KillMode=process\n";
  t += "StateDirectory=" + spec.name + "\n";
  t += "StateDirectoryMode=0700\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string polkitRuleText(const ServiceSpec& spec) {
  const std::string unit = unitName(spec.name);
  std::string t;
  t += "// " + spec.displayName + ": local, active users may start " + unit + ",\n";
  t += "// but neither stop nor change it.\n";
  t += "polkit.addRule(function(action, subject) {\n";
  t += "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n";
  t += "        action.lookup(\"unit\") == \"" + unit + "\" &&\n";
  t += "        action.lookup(\"verb\") == \"start\" &&\n";
  t += "        subject.local && subject.active) {\n";
  t += "        return polkit.Result.YES;\n";
  t += "    }\n";
  t += "});\n";
  return t;
}

}  // namespace platform::systemd
