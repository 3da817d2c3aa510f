// The manager of a Linux machine is systemd on the system bus.
#include "systemd_files.h"
#include "systemd_service_manager.h"

namespace platform {

quarlo::Result<std::unique_ptr<ServiceManager>> connectServiceManager(ManagerAccess) {
  return systemd::connect("", systemd::Places{systemd::kUnitDir, systemd::kPolkitDir});
}

}  // namespace platform
