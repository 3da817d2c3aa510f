#pragma once
// A bridge library double for the controller's tests: scripted answers, every call logged
// with the thread it ran on, and gates that hold a call until the test opens them.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appcore/bridge.h"

namespace quarlo::app::test {

// Closed, it holds every caller until opened.
class Gate {
 public:
  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

struct OnCall {
  std::string conf, ports, fb;
};

class FakeBridge final : public Bridge {
 public:
  // Answers.
  void setStatus(std::string s) {
    std::lock_guard l(mu_);
    status_ = std::move(s);
  }
  void setLastError(std::string s) {
    std::lock_guard l(mu_);
    lastError_ = std::move(s);
  }
  void setOnResult(int32_t r) {
    std::lock_guard l(mu_);
    onResult_ = r;
  }
  Gate onGate;
  // The next status query waits for releaseHeldGet(); later ones answer at once.
  void holdNextGet() {
    std::lock_guard l(mu_);
    holdNext_ = true;
    heldGate_.close();
  }
  void releaseHeldGet() { heldGate_.open(); }

  // What was asked.
  std::vector<OnCall> onCalls() {
    std::lock_guard l(mu_);
    return onCalls_;
  }
  int offCalls() {
    std::lock_guard l(mu_);
    return offCalls_;
  }
  int getCalls() {
    std::lock_guard l(mu_);
    return getCalls_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard l(mu_);
    return threads_;
  }

  quarlo::Result<int32_t> on(const std::string& conf, const std::string& ports, const std::string& fb) override {
    note();
    onGate.pass();
    std::lock_guard l(mu_);
    onCalls_.push_back({conf, ports, fb});
    return onResult_;
  }
  quarlo::Error off() override {
    note();
    std::lock_guard l(mu_);
    ++offCalls_;
    status_.clear();
    return {};
  }
  quarlo::Result<std::string> get() override {
    note();
    bool held = false;
    {
      std::lock_guard l(mu_);
      ++getCalls_;
      held = std::exchange(holdNext_, false);
    }
    if (held) heldGate_.pass();
    std::lock_guard l(mu_);
    return status_;
  }
  // The updater's two calls: what "update" returns, and the progress text "upstate" gives.
  void setUpdateResult(quarlo::Result<int32_t> r) {
    std::lock_guard l(mu_);
    updateResult_ = std::move(r);
  }
  void setUpdState(std::string s) {
    std::lock_guard l(mu_);
    updState_ = std::move(s);
  }
  int updateCalls() {
    std::lock_guard l(mu_);
    return updateCalls_;
  }
  int updStateCalls() {
    std::lock_guard l(mu_);
    return updStateCalls_;
  }

  quarlo::Result<int32_t> update() override {
    note();
    std::lock_guard l(mu_);
    ++updateCalls_;
    return updateResult_;
  }
  quarlo::Result<std::string> updState() override {
    note();
    std::lock_guard l(mu_);
    ++updStateCalls_;
    return updState_;
  }
  quarlo::Result<std::string> error() override {
    note();
    std::lock_guard l(mu_);
    return lastError_;
  }

 private:
  void note() {
    std::lock_guard l(mu_);
    threads_.insert(std::this_thread::get_id());
  }

  std::mutex mu_;
  Gate heldGate_;
  bool holdNext_ = false;
  std::string status_, lastError_;
  int32_t onResult_ = 0;
  std::vector<OnCall> onCalls_;
  int offCalls_ = 0, getCalls_ = 0;
  quarlo::Result<int32_t> updateResult_ = 0;
  std::string updState_;
  int updateCalls_ = 0, updStateCalls_ = 0;
  std::set<std::thread::id> threads_;
};

}  // namespace quarlo::app::test
