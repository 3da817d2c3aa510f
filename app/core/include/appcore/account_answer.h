#pragma once
// The members of the backend's account answers as the app reads them: what an "ok" answer
// of the device endpoint gives the store, the text forms the screens show, and the objects
// they bind to.
#include <optional>

#include <QString>
#include <QVariantMap>

#include "appcore/api_answer.h"

namespace quarlo::app {

struct AccessAnswer {
  QString conf;
  qint64 until = 0;                 // 0 when missing or not a number
  QString ports;                    // the entries' text forms joined with ","
  std::optional<QString> fb, turn;  // compact JSON; nothing when missing or null
  std::optional<QString> directV;   // only when "direct" is an object with a "nets" list
  QString hint;                     // empty when missing or null
};

// Nothing when the answer carries no configuration text.
std::optional<AccessAnswer> readAccess(const Json& answer);

// A member's text form: a text as it is, anything else as JSON; empty when missing or null.
QString memberText(const Json& object, const char* key);

// A JSON object as the screens bind to it; empty for anything else.
QVariantMap objectMap(const std::optional<Json>& v);

}  // namespace quarlo::app
