/*
 * Keeps one alphabet for sending and for typing, so a character counted in the field also survives
 * normalising.
 */
#include "account/invite_code.h"

namespace quarlo::account {
namespace {

bool inCodeAlphabet(QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

}  // namespace

QString normaliseInviteCode(const QString& typed) {
  const QString upper = typed.trimmed().toUpper();
  QString code;
  code.reserve(upper.size());
  for (QChar c : upper)
    if (inCodeAlphabet(c)) code += c;
  return code;
}

QString inviteFieldText(const QString& typed) {
  QString text;
  text.reserve(typed.size());
  int counted = 0;
  for (QChar c : typed) {
    const QChar upper = c.toUpper();
    if (inCodeAlphabet(upper)) {
      // Tested only on a countable character, so a separator after the eighth still stays:
      // "k7m2-p9qx-z" becomes "K7M2-P9QX-".
      if (counted == kInviteCodeLength) break;
      ++counted;
    }
    text += upper;
  }
  return text;
}

}  // namespace quarlo::account
