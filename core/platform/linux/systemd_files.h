#pragma once
// What a service registration becomes on a systemd machine: the unit file and the polkit rule
// that lets local active users start the service (the stand-in for the Windows access list
// that gives interactive users the start right).
#include <string>

#include "platform/service_manager.h"

namespace platform::systemd {

inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kPolkitDir = "/etc/polkit-1/rules.d";

std::string unitName(const std::string& serviceName);         // "quarlo" -> "quarlo.service"
std::string polkitRuleName(const std::string& serviceName);   // "quarlo" -> "50-quarlo.rules"

// One argument of ExecStart=, quoted so that spaces, quotes, backslashes and the unit-file
// specifier and variable characters reach the program as they are.
std::string execArgument(const std::string& arg);

std::string unitText(const ServiceSpec& spec);
std::string polkitRuleText(const ServiceSpec& spec);

}  // namespace platform::systemd
