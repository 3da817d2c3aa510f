// For test builds: the machine's manager is the child-process manager in the folder that
// $QUARLO_TEST_SCM names (unset or missing: the manager cannot be reached).
#include <cstdlib>

#include "child_service_manager.h"

namespace platform {

quarlo::Result<std::unique_ptr<ServiceManager>> connectServiceManager(ManagerAccess) {
  const char* folder = std::getenv(child::kFolderVariable);
  return child::connect(folder ? folder : "");
}

}  // namespace platform
