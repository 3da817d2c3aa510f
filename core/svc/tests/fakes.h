#pragma once
// Doubles for the service body's seams that record what they were asked, on the clock the test
// drives; with them the shared test helpers (requests, temporary folders, file contents).
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_testing.h"
#include "svc/doubles.h"
#include "svc/ops.h"
#include "svc/service.h"
#include "test_support.h"

namespace svc::testing {

struct TunnelCall {
  std::string op;  // "Up", "UpFB", "Down"
  Clock::time_point at;
  std::string conf;
  std::string arg;  // the fallback record, or the ports joined with ","
};

class FakeTunnel final : public TunnelOps {
 public:
  explicit FakeTunnel(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  // What the next bring-ups answer.
  quarlo::Error upResult, upFbResult;
  // Run inside Up / UpFB before they answer (slow bring-ups, throwing ones); may be empty.
  std::function<void(const std::string& conf)> onUp;
  std::function<void()> onMode;
  // Run by Prepare (a lookup that never ends until cancelled, say); may be empty.
  // True: a name was looked up.
  std::function<bool(const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled)> onPrepare;

  bool Prepare(const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled) override {
    return onPrepare && onPrepare(conf, fb, cancelled);
  }

  quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports) override {
    std::string joined;
    for (const auto& p : ports) joined += (joined.empty() ? "" : ",") + p;
    record("Up", conf, joined);
    if (onUp) onUp(conf);
    std::lock_guard lock(mu_);
    return bringUp("kiv", upResult);
  }
  quarlo::Error UpFB(const std::string& conf, const std::string& fb) override {
    record("UpFB", conf, fb);
    if (onUp) onUp(conf);
    std::lock_guard lock(mu_);
    return bringUp("fb", upFbResult);
  }
  void Down() override {
    record("Down", "", "");
    std::lock_guard lock(mu_);
    mode_.clear();
    since_ = {};
    handshake_ = {};
  }
  TunnelMode Mode() override {
    if (onMode) onMode();
    std::lock_guard lock(mu_);
    return {mode_, since_};
  }
  std::string Stats() override {
    std::lock_guard lock(mu_);
    if (mode_.empty()) return "";
    std::ostringstream out;
    out << (mode_ == "fb" ? "mode=fb\n" : "public_key=abcd\nlisten_port=0\n");
    if (handshake_ != Clock::time_point{} || mode_ == "kiv") {
      out << "last_handshake_time_sec="
          << std::chrono::duration_cast<std::chrono::seconds>(handshake_.time_since_epoch()).count() << "\n";
    }
    out << "rx_bytes=0\n";
    return out.str();
  }
  std::string LastError() override {
    std::lock_guard lock(mu_);
    return lastError_;
  }
  std::vector<std::string> SplitPorts(const std::string& text) override { return NoTunnel().SplitPorts(text); }

  // The test's hand on what runs.
  void setRunning(std::string mode, Clock::time_point since) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
    since_ = since;
    handshake_ = {};
  }
  void setHandshake(Clock::time_point t) {
    std::lock_guard lock(mu_);
    handshake_ = t;
  }
  void setLastError(std::string text) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(text);
  }
  std::vector<TunnelCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(const char* op, const std::string& conf, const std::string& arg) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, now_(), conf, arg});
  }
  quarlo::Error bringUp(const char* mode, const quarlo::Error& result) {
    // A failed bring-up leaves nothing running, as the real module does.
    mode_ = result ? "" : mode;
    since_ = result ? Clock::time_point{} : now_();
    handshake_ = {};
    if (result) lastError_ = result.text;
    return result;
  }

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::string mode_;
  Clock::time_point since_{};
  Clock::time_point handshake_{};
  std::string lastError_;
  std::vector<TunnelCall> calls_;
};

class FakeUpdater final : public UpdaterOps {
 public:
  void startUpdate(uint32_t pid) override {
    std::lock_guard lock(mu_);
    pids.push_back(pid);
  }
  std::string updState() override { return "get 0.50"; }
  void relaunch() override {
    std::lock_guard lock(mu_);
    relaunched++;
  }
  std::mutex mu_;
  std::vector<uint32_t> pids;
  int relaunched = 0;
};

using platform::testing::readFile;
using platform::testing::TempDir;

}  // namespace svc::testing
