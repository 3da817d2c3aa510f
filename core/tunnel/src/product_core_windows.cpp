// The product's core seam in the Windows build: the proxy core has no Windows side yet, so a
// fallback record fails with a message that says so, and the primary tunnel is unaffected.
#include "tunnel/fallback.h"

namespace tunnel {

CoreMaker productCore() {
  return [](proxy::Config) -> quarlo::Result<std::unique_ptr<proxy::Instance>> {
    return quarlo::Error("запасной канал: в сборке для Windows его пока нет");
  };
}

}  // namespace tunnel
