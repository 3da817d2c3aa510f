// The one place that picks the implementations behind the service body's seams.
#include "svc/wiring.h"

#include "svc/doubles.h"
#include "tunnel/tunnel.h"

namespace svc {

Components makeComponents() {
  Components c;
  c.tunnel = std::make_unique<tunnel::Module>();
  c.updater = std::make_unique<NoUpdater>();
  return c;
}

}  // namespace svc
