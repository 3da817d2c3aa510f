#pragma once
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "text_styles.h"

namespace quarlo::look {

// A title whose glyphs alone carry the vertical chrome gradient; around them it is clear.
class GradientTitle : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(quarlo::look::TextStyle style READ style WRITE setStyle NOTIFY styleChanged)

 public:
  explicit GradientTitle(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  TextStyle style() const { return style_; }
  void setStyle(const TextStyle& style);

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void styleChanged();

 private:
  void updateImplicitSize();

  QString text_;
  TextStyle style_ = displayStyle(48);
};

}  // namespace quarlo::look
