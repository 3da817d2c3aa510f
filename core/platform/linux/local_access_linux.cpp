#include "local_access.h"

#include <systemd/sd-login.h>

namespace platform {

bool admittedToChannel(uid_t uid) {
  if (uid == 0) return true;
  // logind's own records, read from its state files: no bus call on the accept path.
  return sd_uid_get_seats(uid, 0, nullptr) > 0 || sd_uid_get_sessions(uid, 1, nullptr) > 0;
}

}  // namespace platform
