#pragma once
// The tunnel's status as the app sees it: the status text of the service read into a record,
// and the connection state the screens show, derived from that record, the busy flag and the
// clock.
#include <optional>
#include <string>

#include <QString>

#include "appcore/link.h"

namespace quarlo::app {

// "off", "connecting", "on", "stuck".
QString linkName(Link link);

struct StatusRecord {
  bool on = false;        // the service reports a tunnel
  QString mode;           // "kiv", "fb" or "fb2"
  qint64 rx = 0, tx = 0;  // bytes, summed over the peers
  qint64 since = 0;       // when the tunnel came up, seconds since 1970 (the app's own memory)
  std::optional<QString> port;  // of the endpoint in use
  std::optional<qint64> hs;     // seconds since the last handshake
  QString err;                  // only without a tunnel: the bridge library's last error

  bool operator==(const StatusRecord&) const = default;
};

// Reads one answer of the status query: `text` is the status text, `lastError` the library's
// last error fetched when the text was empty. `upSince` is the process's memory of when the
// tunnel came up; a tunnel found while it is 0 counts from `now`.
StatusRecord readStatus(const std::string& text, const std::string& lastError, qint64 now,
                        qint64& upSince);

// The state to show at `now`.
Link linkOf(const StatusRecord& status, bool busy, qint64 now);

}  // namespace quarlo::app
