/*
 * Turns the account's JSON answers into the values and sentences a settings view shows, keeping no
 * state and making no network calls. Lookups go through member(), so a missing key and a value
 * that is not an object both read as absent, and the text and flag helpers then give an empty
 * string or false. The device entry found by findDeviceConf has the shape settingsView takes as
 * its second argument, next to the same account answer.
 */
#include "account/settings_rules.h"

namespace quarlo::account {
namespace {

// The pointer leads into the caller's JSON and is good only while that object lives unchanged. A
// key holding null still gives a pointer, so callers that care test is_null() themselves.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

QString textOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? jsonText(*v) : QString();
}

bool isTrue(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

// Strings come out bare, without the quotes dump() would add; a number such as 7 becomes "7".
QString jsonText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

// The loops run on after a match, so if two entries share the name the last one wins. The result
// is a copy, independent of me.
std::optional<Json> findDeviceConf(const Json& me, const std::optional<QString>& deviceName) {
  if (!deviceName) return std::nullopt;
  const std::string wanted = deviceName->toStdString();
  std::optional<Json> found;
  const Json* subs = member(me, "subs");
  if (!subs || !subs->is_array()) return std::nullopt;
  for (const Json& sub : *subs) {
    const Json* confs = member(sub, "confs");
    if (!confs || !confs->is_array()) continue;
    for (const Json& conf : *confs) {
      const Json* name = member(conf, "name");
      if (name && name->is_string() && name->get<std::string>() == wanted) found = conf;
    }
  }
  return found;
}

SettingsView settingsView(const Json& me, const std::optional<Json>& deviceConf) {
  SettingsView v;
  v.deviceCards = deviceConf.has_value();
  const Json* opts = deviceConf ? member(*deviceConf, "opts") : nullptr;
  // Gives o a named object to bind to when there are no options, so the reads below need no null
  // checks.
  const Json noOpts = Json::object();
  const Json& o = opts && opts->is_object() ? *opts : noOpts;
  if (deviceConf) v.label = textOf(*deviceConf, "label");
  if (const Json* dns = member(o, "dns"); dns && !dns->is_null()) v.dns = jsonText(*dns);
  v.lan = isTrue(o, "lan");
  if (const Json* direct = member(o, "direct"); direct && direct->is_array()) {
    QStringList lines;
    for (const Json& site : *direct) lines << jsonText(site);
    v.sites = lines.join('\n');
  }

  if (const Json* servers = member(me, "servers"); servers && servers->is_array() && !servers->empty()) {
    v.serverCard = true;
    v.servers.append({QStringLiteral("Авто"), QStringLiteral("0")});
    for (const Json& s : *servers) {
      const QString n = textOf(s, "n");
      QString label = QStringLiteral("Сервер ") + n;
      // With n 3 and ms 42 the label is "Сервер 3", a line break, then "42 мс".
      if (const Json* ms = member(s, "ms"); ms && !ms->is_null()) label += QStringLiteral("\n") + jsonText(*ms) + QStringLiteral(" мс");
      v.servers.append({label, n});
    }
  }
  if (const Json* server = member(me, "server"); server && !server->is_null()) v.server = jsonText(*server);
  // Only a real boolean true turns this card off; a missing key leaves it on.
  v.familyCard = !isTrue(me, "family");

  if (textOf(me, "channel") == u"email") {
    v.accountLine = QStringLiteral("Вход по почте: ") + textOf(me, "email");
  } else {
    v.accountLine = QStringLiteral("Вход через Telegram");
    const QString name = textOf(me, "name");
    if (!name.isEmpty()) v.accountLine += QStringLiteral(": ") + name;
  }
  return v;
}

QString sitesText(const Json& answer) {
  const Json* sites = member(answer, "sites");
  if (!sites || !sites->is_array()) return {};
  QStringList lines;
  for (const Json& site : *sites) lines << jsonText(site);
  return lines.join('\n');
}

QString ticketSentText(const Json& ticket, const Json& me) {
  const bool email = textOf(me, "channel") == u"email";
  return QStringLiteral("Обращение №") + jsonText(ticket) + QStringLiteral(" отправлено. Ответ придёт ") +
         (email ? QStringLiteral("на почту") : QStringLiteral("в Telegram"));
}

QString serverChangedText(const Json& answer) {
  const QString msg = textOf(answer, "msg");
  return msg.isEmpty() ? QStringLiteral("Сервер выбран. Подключение обновится само") : msg;
}

QString invitationText(const QString& link, const QString& code) {
  return QStringLiteral("Приглашение в Quarlo: установите приложение ") + link +
         QStringLiteral(" и на экране входа введите код ") + code;
}

// Counts code points, not UTF-16 units: two emoji take four units but count as 2 and are refused.
bool supportTextLongEnough(const QString& text) { return text.trimmed().toUcs4().size() >= 3; }

std::optional<QString> deviceNameOf(const QString& name) {
  if (name.isEmpty()) return std::nullopt;
  return name;
}

}  // namespace quarlo::account
