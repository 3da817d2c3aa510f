// The service's life under its manager, with a host that replays control requests.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "svc/managed.h"

namespace {

using platform::ServiceControl;
using platform::ServiceState;

// Runs the managed service loop against a scripted host and checks the states it reports and the
// exit status. The host hands out the queued control requests one by one, then answers none for as
// long as it is asked. It ignores the time-out, so the loop does not pause between requests. A
// mutex guards the queue and the reports; the tests read the reports after runManaged has
// returned.
class ScriptedHost : public platform::ServiceHost {
 public:
  explicit ScriptedHost(std::deque<ServiceControl> controls) : controls_(std::move(controls)) {}
  void report(ServiceState s, int exitCode) override {
    std::lock_guard g(mu_);
    reports.push_back(s);
    lastExit = exitCode;
  }
  ServiceControl next(std::chrono::milliseconds) override {
    std::lock_guard g(mu_);
    if (controls_.empty()) return ServiceControl::none;
    auto c = controls_.front();
    controls_.pop_front();
    return c;
  }
  std::vector<ServiceState> reports;
  // Starts at -1, so a reported 0 can be told from no report.
  int lastExit = -1;

 private:
  std::mutex mu_;
  std::deque<ServiceControl> controls_;
};

TEST(RunManaged, StopRequestRaisesStopAndWaitsForTheBody) {
  // None brings no report, interrogate repeats the current state and stop brings StopPending. That
  // is why Running appears twice below.
  ScriptedHost host({ServiceControl::none, ServiceControl::interrogate, ServiceControl::stop});
  bool sawStop = false;
  int code = svc::runManaged(host, [&](svc::StopSignal& stop) {
    // Blocks until the host's stop has been handled, so the body and the control loop must run
    // side by side.
    stop.wait();
    sawStop = true;
    return quarlo::Error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(host.reports, (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                                     ServiceState::Running, ServiceState::StopPending,
                                                     ServiceState::Stopped}));
  EXPECT_EQ(host.lastExit, 0);
}

// A returned error and an escaped exception both give 1, and a body that simply returns gives 0.
TEST(RunManaged, BodyEndingByItselfSetsTheExitStatus) {
  struct Case {
    std::function<quarlo::Error(svc::StopSignal&)> body;
    int exit;
  } cases[] = {
      {[](svc::StopSignal&) { return quarlo::Error("канал службы: занят"); }, 1},
      {[](svc::StopSignal&) -> quarlo::Error { throw std::runtime_error("boom"); }, 1},
      {[](svc::StopSignal&) { return quarlo::Error(); }, 0},
  };
  for (const auto& c : cases) {
    // With no control queued, the run can end only because the body does.
    ScriptedHost host({});
    EXPECT_EQ(svc::runManaged(host, c.body), c.exit);
    EXPECT_EQ(host.reports.back(), ServiceState::Stopped);
    EXPECT_EQ(host.lastExit, c.exit);
  }
}

}  // namespace
