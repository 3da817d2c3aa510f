#pragma once
// A ticker driven by the window's animation driver (the display refresh where the platform
// has one): an endless animation that reports the time elapsed since it was started.
#include <QAbstractAnimation>
#include <functional>

namespace quarlo::look {

class FrameTicker final : public QAbstractAnimation {
 public:
  explicit FrameTicker(std::function<void(qint64)> onFrame, QObject* parent = nullptr)
      : QAbstractAnimation(parent), onFrame_(std::move(onFrame)) {}

  int duration() const override { return -1; }
  bool running() const { return state() == QAbstractAnimation::Running; }

 protected:
  void updateCurrentTime(int elapsedMs) override {
    if (state() == QAbstractAnimation::Running) onFrame_(elapsedMs);
  }

 private:
  std::function<void(qint64)> onFrame_;
};

}  // namespace quarlo::look
