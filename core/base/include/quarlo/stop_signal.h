#pragma once
// Raised once to wind threads down: the service body at a stop, the threads beside a tunnel
// when it closes. Loops wait on it instead of sleeping, so a stop never waits out a period.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarlo {

class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

  // Waits at most d; true when the signal is raised.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }

  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace quarlo
