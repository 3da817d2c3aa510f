#pragma once
// The systemd backend of the service manager, with the places it writes made explicit so a
// test can point it at a private bus and folders of its own.
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace platform::systemd {

struct Places {
  std::string unitDir;
  std::string polkitDir;
};

// Connects to systemd on the bus at busAddress (empty: the system bus). Fails when the bus
// cannot be reached or no systemd answers on it.
quarlo::Result<std::unique_ptr<ServiceManager>> connect(const std::string& busAddress, const Places& places);

}  // namespace platform::systemd
