#pragma once
// The invitation code as the backend knows it: eight capitals and digits. What users type or
// paste (lower case, a hyphen in the middle, blanks around it) reads as the same code.
#include <QString>

namespace quarlo::account {

inline constexpr int kInviteCodeLength = 8;

inline const QString kInviteCodeHint =
    QStringLiteral("Код приглашения: 8 латинских букв и цифр из ссылки близкого, например K7M2P9QX");

// Trimmed, in upper case, with everything but A–Z and 0–9 removed; may have any length.
QString normaliseInviteCode(const QString& typed);

// The field's text as the user types it: letters become capitals one by one (so the cursor
// stays put) and typing stops after the code's eighth letter or digit. Separators stay, so a
// pasted "k7m2-p9qx" fits.
QString inviteFieldText(const QString& typed);

}  // namespace quarlo::account
