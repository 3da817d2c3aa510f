#pragma once
// The background network probe the backend orders: how long a TCP connection and a TLS
// handshake take to each of its targets. It measures only: the handshake takes whatever
// certificate the server shows and no data goes over the connection.
#include <functional>
#include <vector>

#include <QObject>
#include <QString>

#include "appcore/api_client.h"

namespace quarlo::app {

struct ProbeTarget {
  QString id, host, sni;
  int port = 443;
  bool operator==(const ProbeTarget&) const = default;
};

struct ProbeLimits {
  int connectMs = 5000;
  int handshakeMs = 5000;
};

// The usable targets of an order's "targets" list, in order.
std::vector<ProbeTarget> probeTargets(const Json& order);

// The order's period in seconds ("every", 21600 when missing).
qint64 probePeriod(const Json& order);

// Measures every target at the same time; `done` gets one result per target, in target
// order: {"id", "tcp": ms or null, "tls": ms or null}. Nothing is delivered once `context`
// is gone.
void measureTargets(const std::vector<ProbeTarget>& targets, ProbeLimits limits, QObject* context,
                    std::function<void(Json results)> done);

}  // namespace quarlo::app
