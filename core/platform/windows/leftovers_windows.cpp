// What a killed service leaves behind, on Windows. The device's configuration channel is a
// named pipe, which goes with its process, so there is no file to remove. The adapter and the
// pinned host route to the peer carry no mark of ours yet to find them by (the Linux routes
// carry our route protocol), so nothing is removed on a guess: a route of someone else's could
// go with it. Until they do, a killed run's host route stays until the next take-down of the
// same route or a restart of the machine.
#include "platform/leftovers.h"

namespace platform {

void removeLeftoverRoutes() {}

void removeLeftoverAdapter(const std::string& name) { (void)name; }

void removeStaleDeviceSocket(const std::string& adapter) { (void)adapter; }

}  // namespace platform
