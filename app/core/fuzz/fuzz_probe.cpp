// Any body as the backend's probe order, through the answer's decoding: every target the probe
// would measure has an id, a host, a name to show in the handshake and a port that exists,
// no more targets come out than the list held, and the period is read without failing.
#include <cstdlib>

#include "appcore/api_answer.h"
#include "appcore/network_probe.h"

using namespace quarlo::app;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
  const ApiResult r = decodeAnswer(200, body);
  if (!r.ok()) return 0;
  const Json& order = r.value;
  const auto targets = probeTargets(order);
  const auto* list = order.contains("targets") ? &order["targets"] : nullptr;
  if (!list || !list->is_array()) check(targets.empty());
  else check(targets.size() <= list->size());
  for (const ProbeTarget& t : targets) {
    check(!t.id.isEmpty() && !t.host.isEmpty() && !t.sni.isEmpty());
    check(t.port >= 1 && t.port <= 65535);
  }
  if (!order.contains("every")) check(probePeriod(order) == 21600);
  else (void)probePeriod(order);
  return 0;
}
