// Any status text as the bridge library hands it over: the record is always whole (on, a known
// mode, the counters, a port without its address, the handshake age) and the state shown
// follows from it.
#include <cstdlib>
#include <string>

#include "appcore/status_record.h"

using namespace quarlo::app;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr qint64 kNow = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Half the inputs meet a tunnel the app already knew about.
  qint64 upSince = size % 2 ? 0 : kNow - 30;
  const qint64 before = upSince;
  const StatusRecord r = readStatus(text, "Служба quarlo не отвечает", kNow, upSince);

  if (text.empty()) {
    check(!r.on && r.err == QStringLiteral("Служба quarlo не отвечает") && upSince == before);
    check(linkOf(r, false, kNow) == Link::off && linkOf(r, true, kNow) == Link::connecting);
    return 0;
  }
  check(r.on && r.err.isEmpty());
  const char* mode = text.find("mode=fb2") != std::string::npos  ? "fb2"
                     : text.find("mode=fb") != std::string::npos ? "fb"
                                                                 : "kiv";
  check(r.mode == QLatin1String(mode));
  check(upSince == (before ? before : kNow) && r.since == upSince);
  if (r.port) check(!r.port->contains(QLatin1Char(':')) && !r.port->contains(QLatin1Char('\n')));
  const bool endpoint = text.rfind("endpoint=", 0) == 0 || text.find("\nendpoint=") != std::string::npos;
  if (!endpoint) check(!r.port);
  if (r.hs) check(*r.hs <= kNow - 1);
  if (text.find("last_handshake_time_sec=") == std::string::npos) check(!r.hs);
  const bool fresh = r.hs && *r.hs <= 179;
  for (bool busy : {false, true}) {
    const Link l = linkOf(r, busy, kNow);
    check((l == Link::on) == fresh);
    if (!fresh) check(l == (kNow - r.since < 61 ? Link::connecting : Link::stuck));
  }
  return 0;
}
