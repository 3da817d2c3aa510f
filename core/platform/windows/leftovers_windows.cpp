// What a killed service leaves on Windows beside its packet filter (a dynamic session, gone with
// the process) and DNS (restored from the state file): the adapter goes with the process that
// made it, since the driver removes an adapter when its creator's handle closes, and the
// device's configuration pipe ends with the process too. Routes an application adds carry no
// owner mark of its own, so a leftover pinned route cannot be told from an administrator's; it
// is one of the checks in the README's list for a real Windows machine.
#include "platform/leftovers.h"

namespace platform {

void removeLeftoverRoutes() {}
void removeLeftoverAdapter(const std::string&) {}
void removeStaleDeviceSocket(const std::string&) {}

}  // namespace platform
