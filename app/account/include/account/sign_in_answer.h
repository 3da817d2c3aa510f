#pragma once
// What the sign-in screen takes from the backend's answers: the session token, the messenger
// flow's nonce and link. Both come from outside, so they are read strictly.
#include <optional>

#include <QString>

#include "appcore/api_answer.h"

namespace quarlo::account {

// A non-empty string member, the only form of a session token or a nonce the screen accepts.
std::optional<QString> textMember(const app::Json& object, const char* key);

// The bot link goes to the system's default handler; only a web address (http or https with a
// host) may decide which program that is.
bool isWebLink(const QString& link);

}  // namespace quarlo::account
