#pragma once
// Who may use the control channel on Linux, the counterpart of the pipe's access list on
// Windows (local system, administrators, interactive users; nobody else).
#include <sys/types.h>

namespace platform {

// root, or a user signed in on this machine: logind knows them on a seat or with an active
// session. System accounts, daemons and users without a session are not admitted.
bool admittedToChannel(uid_t uid);

}  // namespace platform
