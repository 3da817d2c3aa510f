/*
 * Runs a service body on its own thread while the calling thread answers the service manager. A
 * stop control raises the stop signal for the body; the loop ends only when the body has returned
 * or thrown, so Stopped is reported last.
 */
#include "svc/managed.h"

#include <atomic>
#include <thread>

namespace svc {

int runManaged(platform::ServiceHost& host, const Body& body) {
  using platform::ServiceState;
  host.report(ServiceState::StartPending);
  StopSignal stop;
  StopSignal done;
  quarlo::Error bodyError;  // written before done is raised, read after
  std::thread worker([&] {
    try {
      bodyError = body(stop);
    } catch (const std::exception& e) {
      bodyError = quarlo::Error(e.what());
    } catch (...) {
      bodyError = quarlo::Error("служба: непредвиденная ошибка");
    }
    // Reached after a return and after an exception alike; otherwise the loop below would not end.
    done.raise();
  });
  host.report(ServiceState::Running);
  bool stopRequested = false;
  while (!done.raised()) {
    switch (host.next(std::chrono::milliseconds(200))) {
      case platform::ServiceControl::stop:
        if (!stopRequested) {
          stopRequested = true;
          host.report(ServiceState::StopPending);
          stop.raise();
        }
        break;
      case platform::ServiceControl::interrogate:
        host.report(stopRequested ? ServiceState::StopPending : ServiceState::Running);
        break;
      case platform::ServiceControl::none: break;
    }
  }
  worker.join();
  // A body error after a requested stop still gives 0; the same error without one gives 1.
  const int exitCode = !stopRequested && bodyError ? 1 : 0;
  host.report(ServiceState::Stopped, exitCode);
  return exitCode;
}

}  // namespace svc
