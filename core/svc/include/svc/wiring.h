#pragma once
// Which tunnel module and which updater this build of the service runs with.
#include <memory>

#include "svc/ops.h"

namespace svc {

struct Components {
  std::unique_ptr<TunnelOps> tunnel;
  std::unique_ptr<UpdaterOps> updater;
};

Components makeComponents();

}  // namespace svc
