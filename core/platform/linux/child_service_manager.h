#pragma once
// A service manager that keeps its registry in a folder and runs a registered service as a
// detached child process ("<binary> run", with the caller's environment). It lets tests and
// development machines without a system manager exercise every manager step for real. Each
// step is appended as one line to "<folder>/calls.log" so a test can see what was asked.
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace platform::child {

// Fails the way an unreachable manager does when the folder does not exist.
quarlo::Result<std::unique_ptr<ServiceManager>> connect(const std::string& folder);

// The environment variable that names the folder for connectServiceManager() of this backend.
inline constexpr const char* kFolderVariable = "QUARLO_TEST_SCM";

}  // namespace platform::child
