#pragma once
// Runs blocking work (one bridge call) on its own short-lived thread and hands the result back
// to the owner's thread through its event queue. Results that arrive after the OffThread is
// gone are dropped, and a thread that outlives its owner touches nothing of it. The work must
// capture only what it may use after the owner is gone (shared owners, copies).
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include <quarlo/error.h>

namespace quarlo::app {

class OffThread {
 public:
  // Results are delivered on `owner`'s thread, as queued calls in its context.
  explicit OffThread(QObject* owner) : shared_(std::make_shared<Shared>()) { shared_->target = owner; }
  ~OffThread() {
    std::lock_guard lock(shared_->mu);
    shared_->target = nullptr;
  }
  OffThread(const OffThread&) = delete;
  OffThread& operator=(const OffThread&) = delete;

  // R is quarlo::Error or a quarlo::Result<T>: an exception thrown by the work becomes its
  // failure, as does a thread that cannot be started.
  template <class R>
  void run(std::function<R()> work, std::function<void(R)> done) {
    struct Task {
      std::function<R()> work;
      std::function<void(R)> done;
    };
    auto task = std::make_shared<Task>(Task{std::move(work), std::move(done)});
    auto shared = shared_;
    ++shared->running;
    try {
      std::thread([shared, task] {
        R result = guardedRun(task->work);
        deliver(*shared, std::move(task->done), std::move(result));
        --shared->running;
      }).detach();
    } catch (...) {
      --shared->running;
      deliver(*shared, std::move(task->done), R(quarlo::Error("не удалось запустить поток")));
    }
  }

  // Threads started here that have not finished yet (tests wait for it to fall to zero).
  int running() const { return shared_->running.load(); }

 private:
  struct Shared {
    std::mutex mu;
    QObject* target = nullptr;
    std::atomic<int> running{0};
  };

  template <class R>
  static R guardedRun(std::function<R()>& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      return R(quarlo::Error(std::string("сбой фоновой работы: ") + e.what()));
    } catch (...) {
      return R(quarlo::Error("сбой фоновой работы"));
    }
  }

  template <class R>
  static void deliver(Shared& shared, std::function<void(R)> done, R result) {
    std::lock_guard lock(shared.mu);
    // Posting under the lock: the owner cannot be destroyed in between, and once it is,
    // Qt discards the calls still queued for it.
    if (!shared.target || !done) return;
    QMetaObject::invokeMethod(
        shared.target,
        [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
        Qt::QueuedConnection);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace quarlo::app
