#pragma once
// The system clipboard as plain text, for screens (the invitation's message) and the tests that
// read it back. Both the QML singleton and the C++ calls go to the application's clipboard.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quarlo::look {

class Clipboard : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  static void put(const QString& text);
  static QString read();

  Q_INVOKABLE void setText(const QString& text) const { put(text); }
  Q_INVOKABLE QString text() const { return read(); }
};

}  // namespace quarlo::look
