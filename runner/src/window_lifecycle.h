#pragma once
// The app's lifecycle as its window sets it: hidden while the window is hidden or minimized
// (in the tray), so the text art's tickers and everything else that follows the lifecycle rest
// and no frame is drawn; when the window shows again focus decides between active and
// inactive, as Qt does. Qt on a desktop knows only active and inactive by itself.
#include <QObject>
#include <QWindow>

namespace quarlo::runner {

class WindowLifecycle : public QObject {
 public:
  explicit WindowLifecycle(QWindow& window, QObject* parent = nullptr);

 private:
  void update();

  QWindow& window_;
};

}  // namespace quarlo::runner
