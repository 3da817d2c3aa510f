#include "appcore/tunnel_request.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace quarlo::app {

namespace {

// The first "Endpoint = host:port" line. Trailing blanks of that line belong to the match; its
// line break (LF or CRLF) and the lines after it do not, which a bare "\s*$" would not
// guarantee.
QRegularExpressionMatch endpointLine(const QString& conf) {
  static const QRegularExpression endpoint(
      QStringLiteral(R"(^(\s*Endpoint\s*=\s*\S+:)(\d+)[ \t]*(?=\r?\n|\z))"),
      QRegularExpression::MultilineOption);
  return endpoint.match(conf);
}

}  // namespace

QString rewriteEndpointPort(const QString& conf, const QString& port) {
  if (port.isEmpty()) return conf;
  const QRegularExpressionMatch m = endpointLine(conf);
  if (!m.hasMatch()) return conf;
  QString out = conf;
  out.replace(m.capturedStart(0), m.capturedLength(0), m.captured(1) + port);
  return out;
}

QString endpointPort(const QString& conf) {
  const QRegularExpressionMatch m = endpointLine(conf);
  return m.hasMatch() ? m.captured(2) : QString();
}

bool rememberedPortStays(const QString& conf, const QString& ports, const QString& port) {
  return ports.split(QLatin1Char(',')).contains(port) || endpointPort(conf) == port;
}

std::string markFallbackHint(const std::string& fb, const std::string& hint) {
  if (hint != "fb" || fb.empty()) return fb;
  // Member order is the record's own; ordered_json keeps it.
  auto record = nlohmann::ordered_json::parse(fb, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    // A damaged record must not cost the primary tunnel: pass it as it is.
    return fb;
  }
  record["hint"] = "fb";
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quarlo::app
