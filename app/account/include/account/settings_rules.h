#pragma once
// What the settings and help pages show and send, decided from the backend's answers alone:
// this device's entry in the account, the cards and their contents, the texts of the results.
// Free of Qt Quick, so their tests are plain tables.
#include <optional>

#include <QList>
#include <QString>

#include "appcore/api_answer.h"

namespace quarlo::account {

using app::Json;

// A JSON value as the user reads it: a string without quotes, a number as written, null and
// absent as empty.
QString jsonText(const Json& value);

// This device's entry among the account's configurations: the last one whose "name" equals the
// device name, in the order of "subs" and their "confs"; none without a device name.
std::optional<Json> findDeviceConf(const Json& me, const std::optional<QString>& deviceName);

struct ChoiceTile {
  QString label;
  QString value;
  bool operator==(const ChoiceTile&) const = default;
};

// Everything the settings page shows once the account is loaded.
struct SettingsView {
  bool deviceCards = false;  // "Это устройство", "Защита", "Сайты напрямую"
  bool serverCard = false;
  bool familyCard = false;   // "Близкие"
  QString label;             // the device's display name, into the name field
  QString dns = QStringLiteral("std");
  bool lan = false;
  QString sites;             // "direct", one per line, into the sites field
  QList<ChoiceTile> servers; // "Авто" first
  QString server = QStringLiteral("0");
  QString accountLine;
};

SettingsView settingsView(const Json& me, const std::optional<Json>& deviceConf);

// The sites as the backend stored them, one per line; an absent list empties the field.
QString sitesText(const Json& answer);

// The settings page's snack bar after a support request: the ticket and the channel the answer
// comes by.
QString ticketSentText(const Json& ticket, const Json& me);

// What the server change's answer says; the page's own words when it says nothing.
QString serverChangedText(const Json& answer);

// The message an invitation leaves on the clipboard.
QString invitationText(const QString& link, const QString& code);

// The settings page sends a support text only from 3 characters on, counted after trimming.
bool supportTextLongEnough(const QString& text);

// The device name as the pages get it: an empty name means none.
std::optional<QString> deviceNameOf(const QString& name);

}  // namespace quarlo::account
