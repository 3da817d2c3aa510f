#pragma once
// The display and heading styles as values that QML texts and the gradient title bind to.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quarlo::look {

inline constexpr auto kSansFamily = "Plex";
inline constexpr auto kCondensedFamily = "PlexCond";
inline constexpr auto kNearWhite = 0xF2F4F7;

struct TextStyle {
  Q_GADGET
  QML_VALUE_TYPE(textStyle)
  Q_PROPERTY(QString family MEMBER family)
  Q_PROPERTY(int weight MEMBER weight)
  Q_PROPERTY(qreal pixelSize MEMBER pixelSize)
  Q_PROPERTY(qreal letterSpacing MEMBER letterSpacing)
  Q_PROPERTY(qreal lineHeight MEMBER lineHeight)
  Q_PROPERTY(QColor color MEMBER color)
  Q_PROPERTY(QFont font READ font)

 public:
  QString family = QString::fromLatin1(kSansFamily);
  int weight = 400;
  qreal pixelSize = 14;
  qreal letterSpacing = 0;
  qreal lineHeight = 1.0;  // times the size
  QColor color = QColor::fromRgb(kNearWhite);

  QFont font() const;
  bool operator==(const TextStyle&) const = default;
};

TextStyle displayStyle(qreal size);
TextStyle headingStyle(qreal size = 19);

// QML's way to the two styles: LookStyles.display(48), LookStyles.heading(22).
class LookStyles : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE quarlo::look::TextStyle display(qreal size) const { return displayStyle(size); }
  Q_INVOKABLE quarlo::look::TextStyle heading(qreal size = 19) const { return headingStyle(size); }
};

}  // namespace quarlo::look
