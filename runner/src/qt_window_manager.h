#pragma once
// The window-management plug-in on the runner's Qt window: closing held back and reported,
// showing, restoring, hiding, and the destroy that ends the runner.
#include <functional>
#include <vector>

#include <QObject>
#include <QWindow>

#include "appcore/window_manager.h"

namespace quarlo::runner {

class QtWindowManager final : public QObject, public app::WindowManager {
 public:
  // `onDestroyed` ends the runner's loop.
  QtWindowManager(QWindow& window, std::function<void()> onDestroyed, QObject* parent = nullptr);

  void ensureInitialized() override {}
  void setPreventClose(bool prevent) override { preventClose_ = prevent; }
  void addListener(Listener* listener) override;
  void removeListener(Listener* listener) override;

  bool isVisible() const override;
  bool isMinimized() const override;
  void restore() override;
  void show() override;
  void focus() override;
  void hide() override;
  void destroy() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWindow& window_;
  std::function<void()> onDestroyed_;
  std::vector<Listener*> listeners_;
  bool preventClose_ = false;
  bool destroying_ = false;
};

}  // namespace quarlo::runner
