#pragma once
// The traffic block's small line chart: the values as one polyline scaled to their largest,
// on its own layer.
#include <QColor>
#include <QList>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace quarlo::account {

class LineChart : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QList<qreal> values READ values WRITE setValues NOTIFY valuesChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit LineChart(QQuickItem* parent = nullptr);

  QList<qreal> values() const { return values_; }
  void setValues(const QList<qreal>& values);
  QColor color() const { return color_; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void valuesChanged();
  void colorChanged();

 private:
  QList<qreal> values_;
  QColor color_ = QColor(0xCF, 0xE6, 0xFF);
};

}  // namespace quarlo::account
