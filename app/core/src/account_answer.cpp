/*
 * Turns the server's JSON answer about the account into values the app can store and show.
 * `readAccess` rejects an answer without a text configuration and lets the other members fall back
 * one by one. The helpers convert loosely typed members to text or numbers, and `objectMap` gives
 * the screens a Qt map.
 */
#include "appcore/account_answer.h"

#include <QJsonDocument>
#include <QStringList>
#include <limits>

namespace quarlo::app {
namespace {

// The text form of a JSON value: a text as it is, anything else as JSON.
QString textOf(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

// A number the app cannot hold counts as missing, like a member of another type.
qint64 untilOf(const Json& answer) {
  if (!answer.contains("until")) return 0;
  const Json& u = answer["until"];
  // 2^63 is exact as a double but the largest qint64 is not, so the upper bound is exclusive; NaN
  // fails both comparisons and gives 0.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (u.is_number_unsigned()) {
    return u.get<quint64>() <= quint64(std::numeric_limits<qint64>::max()) ? qint64(u.get<quint64>()) : 0;
  }
  if (u.is_number_integer()) return u.get<qint64>();
  if (u.is_number_float()) {
    const double d = u.get<double>();
    return d >= -kLimit && d < kLimit ? static_cast<qint64>(d) : 0;
  }
  return 0;
}

// Numbers and texts may be mixed: [443, "8080"] becomes "443,8080", the joined form that
// `rememberedPortStays` takes.
QString portsOf(const Json& answer) {
  if (!answer.contains("ports") || !answer["ports"].is_array()) return QString();
  QStringList parts;
  for (const Json& p : answer["ports"]) parts << textOf(p);
  return parts.join(QLatin1Char(','));
}

}  // namespace

QString memberText(const Json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return QString();
  return textOf(object[key]);
}

std::optional<AccessAnswer> readAccess(const Json& a) {
  if (!a.contains("conf") || !a["conf"].is_string()) return std::nullopt;
  AccessAnswer r;
  r.conf = QString::fromStdString(a["conf"].get<std::string>());
  r.until = untilOf(a);
  r.ports = portsOf(a);
  // Both records are kept as JSON text, so a plain string would keep its quotes; absent or null
  // leaves the field as constructed.
  for (auto [key, out] : {std::pair{"fb", &r.fb}, {"turn", &r.turn}}) {
    if (a.contains(key) && !a[key].is_null()) *out = QString::fromStdString(a[key].dump());
  }
  if (a.contains("direct") && a["direct"].is_object() && a["direct"].contains("nets") &&
      a["direct"]["nets"].is_array()) {
    const Json& d = a["direct"];
    // Set only when `nets` is an array; otherwise it stays empty and `storeAccess` keeps the
    // stored value.
    r.directV = d.contains("v") ? textOf(d["v"]) : QStringLiteral("null");
  }
  r.hint = memberText(a, "hint");
  return r;
}

QVariantMap objectMap(const std::optional<Json>& v) {
  if (!v || !v->is_object()) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(v->dump())).toVariant().toMap();
}

}  // namespace quarlo::app
