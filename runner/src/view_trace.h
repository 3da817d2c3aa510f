#pragma once
// For the end-to-end tests: with QUARLO_TRACE_VIEW=1 the runner writes to the debug output
// what the window shows (the texts of the screen's named items, where the connect button
// lies) whenever it changes, and a line per status poll of the home screen. Off otherwise; it
// reads no secrets, only what is on the screen.
#include <map>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QTimer>

namespace quarlo::app {
class AppShell;
}

namespace quarlo::runner {

class ViewTrace : public QObject {
 public:
  static bool enabled();

  ViewTrace(QQuickItem& root, app::AppShell& shell, QObject* parent = nullptr);

 private:
  void sample();
  // Writes where the named button's middle lies, when it changed.
  void trackPlace(const QString& name, const char* heightProperty);
  void followHome();
  // Writes name=value when the value changed.
  void note(const QString& name, const QString& value);

  QQuickItem& root_;
  app::AppShell& shell_;
  QTimer timer_;
  std::map<QString, QString> shown_;
  QPointer<QObject> tracedHome_;
  int polls_ = 0;
};

}  // namespace quarlo::runner
