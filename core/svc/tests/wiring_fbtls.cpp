// The service as tests run it against a VLESS server without REALITY: the fallback channel in
// its TLS test mode, trusting the authority in $QUARLO_FB_TLS_CA, probing $QUARLO_FB_CHECK_HOST.
// Only test programs are built with it.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "svc/doubles.h"
#include "svc/module_ops.h"
#include "svc/wiring.h"

namespace svc {

Components makeComponents() {
  const char* ca = std::getenv("QUARLO_FB_TLS_CA");
  std::ifstream in(ca ? ca : "");
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tunnel::FallbackOptions fallback;
  fallback.core = tunnel::tlsTestCore(pem);
  if (const char* host = std::getenv("QUARLO_FB_CHECK_HOST")) fallback.checkHost = host;
  Components c;
  c.tunnel = moduleOps(std::make_unique<tunnel::Module>(tunnel::productDevice(), tunnel::kAdapterName, std::move(fallback)));
  c.updater = std::make_unique<NoUpdater>();
  return c;
}

}  // namespace svc
