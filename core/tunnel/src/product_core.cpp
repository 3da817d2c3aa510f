// The product's own proxy core behind the module's core seam.
#include "tunnel/fallback.h"

namespace tunnel {

CoreMaker productCore() {
  return [](proxy::Config c) { return proxy::Instance::create(std::move(c)); };
}

}  // namespace tunnel
