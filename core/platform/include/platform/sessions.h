#pragma once
// User sessions and the programs the service starts outside itself: which session a process
// runs in, a program started as a session's user, and a program started detached from the
// service. Windows: terminal-services sessions and user tokens. Linux: a session is a user's
// uid; its environment comes from that user's graphical processes.
#include <cstdint>
#include <string>
#include <vector>

#include "quarlo/error.h"

namespace platform {

// The session of a process, as a number that stays valid after the process is gone; 0 when it
// cannot be learned (also for pid 0).
uint32_t sessionOfProcess(uint32_t pid);

// Starts the program at path without arguments as the session's user, with that user's own
// environment (none of the service's), in the program's folder, in a session of its own, with
// no descriptor inherited. Session 0 is the one at the physical console. Fails when nobody is
// logged on there.
quarlo::Error launchInSession(uint32_t session, const std::string& path);

// Starts the program at path with args, detached: its own session, no window, nothing of this
// process's bookkeeping with the service manager, the default signal mask, no descriptor
// inherited. Does not wait for it.
quarlo::Error startDetached(const std::string& path, const std::vector<std::string>& args);

// The desktop runner's file name beside the service's program.
const char* runnerFileName();

}  // namespace platform
