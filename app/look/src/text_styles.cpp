/*
 * Builds the condensed text styles and converts a style to a QFont, which carries neither
 * lineHeight nor color.
 */
#include "text_styles.h"

namespace quarlo::look {

QFont TextStyle::font() const {
  QFont f(family);
  // QFont rejects pixel sizes of zero or below, so 0.4, which rounds to 0, becomes 1.
  f.setPixelSize(qMax(1, qRound(pixelSize)));
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

TextStyle displayStyle(qreal size) {
  TextStyle s;
  s.family = QString::fromLatin1(kCondensedFamily);
  s.weight = 600;
  s.pixelSize = size;
  s.letterSpacing = -0.01 * size;
  s.lineHeight = 1.0;
  return s;
}

TextStyle headingStyle(qreal size) {
  TextStyle s;
  s.family = QString::fromLatin1(kCondensedFamily);
  s.weight = 600;
  s.pixelSize = size;
  s.letterSpacing = 0;
  s.lineHeight = 1.1;
  return s;
}

}  // namespace quarlo::look
