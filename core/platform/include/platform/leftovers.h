#pragma once
// What a service that was killed can leave on the machine beside its firewall and DNS: the
// routes it added (the pinned route to the peer outlives it on the physical adapter), an
// adapter that did not go with it, and the device's configuration socket file. Each call
// finds them by what only this service makes, so state.json need not know about them.
#include <string>

namespace platform {

// Deletes every route this service added (Linux: those carrying its route protocol number).
void removeLeftoverRoutes();
// Deletes the adapter of that name, if there is one.
void removeLeftoverAdapter(const std::string& name);
// Removes the device's configuration socket file for that adapter if nobody answers on it.
void removeStaleDeviceSocket(const std::string& adapter);

}  // namespace platform
