#pragma once
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "account/qr_matrix.h"

namespace quarlo::account {

// A text drawn as a square QR code in dark modules on a clear ground (the screen puts it on
// its light square). Modules are whole device pixels, drawn without smoothing.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QrCode)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(int modules READ modules NOTIFY textChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  int modules() const { return matrix_.size; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void colorChanged();

 private:
  QString text_;
  QrMatrix matrix_;
  QColor color_ = Qt::black;
};

}  // namespace quarlo::account
