#include "appcore/status_record.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace quarlo::app {
namespace {

// Handshakes older than this no longer count as a working tunnel.
constexpr qint64 kHandshakeFreshSec = 179;
// A tunnel without a fresh handshake is still "connecting" this long after it came up.
constexpr qint64 kComingUpSec = 61;

// A decimal integer filling the whole value, else 0.
qint64 integerOf(std::string_view v) {
  qint64 n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// Counters so large that their sum leaves the range stop at its end instead of wrapping.
qint64 plus(qint64 a, qint64 b) {
  constexpr qint64 kMax = std::numeric_limits<qint64>::max(), kMin = std::numeric_limits<qint64>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

}  // namespace

QString linkName(Link link) {
  switch (link) {
    case Link::off:
      return QStringLiteral("off");
    case Link::connecting:
      return QStringLiteral("connecting");
    case Link::on:
      return QStringLiteral("on");
    case Link::stuck:
      return QStringLiteral("stuck");
  }
  return QStringLiteral("off");
}

StatusRecord readStatus(const std::string& text, const std::string& lastError, qint64 now,
                        qint64& upSince) {
  StatusRecord r;
  if (text.empty()) {
    r.err = QString::fromStdString(lastError);
    return r;
  }
  r.on = true;
  if (text.find("mode=fb2") != std::string::npos) r.mode = QStringLiteral("fb2");
  else if (text.find("mode=fb") != std::string::npos) r.mode = QStringLiteral("fb");
  else r.mode = QStringLiteral("kiv");

  qint64 newestHandshake = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "rx_bytes") {
      r.rx = plus(r.rx, integerOf(value));
    } else if (key == "tx_bytes") {
      r.tx = plus(r.tx, integerOf(value));
    } else if (key == "last_handshake_time_sec") {
      newestHandshake = std::max(newestHandshake, integerOf(value));
    } else if (key == "endpoint") {
      // The port follows the last colon: an IPv6 endpoint ("[2001:db8::1]:51820") has
      // colons of its own.
      const size_t colon = line.rfind(':');
      if (colon != std::string_view::npos && colon > eq) {
        const std::string_view port = line.substr(colon + 1);
        r.port = QString::fromUtf8(port.data(), static_cast<qsizetype>(port.size()));
      }
    }
  }
  if (upSince == 0) upSince = now;
  r.since = upSince;
  if (newestHandshake >= 1) r.hs = now - newestHandshake;
  return r;
}

Link linkOf(const StatusRecord& status, bool busy, qint64 now) {
  if (!status.on) return busy ? Link::connecting : Link::off;
  if (!status.hs || *status.hs > kHandshakeFreshSec) {
    return now - status.since < kComingUpSec ? Link::connecting : Link::stuck;
  }
  return Link::on;
}

}  // namespace quarlo::app
