// The service body as the program runs it: from the console, or under the service manager.
#include "svc/run.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "svc/service.h"
#include "svc/wiring.h"

namespace svc {
namespace {

std::atomic<int> gotSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int sig) { gotSignal.store(sig); }

}  // namespace

quarlo::Error runService(StopSignal& stop) {
  Components parts = makeComponents();
  Service service(*parts.tunnel, *parts.updater, StateFile(StateFile::defaultFolder()), Timing::system());
  return service.serve(stop);
}

int runInConsole() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  StopSignal stop;
  // A signal handler may only touch the atomic; this thread turns it into the stop signal.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if (gotSignal.load() != 0) {
        stop.raise();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  quarlo::Error err = runService(stop);
  done = true;
  watcher.join();
  if (err) {
    std::fprintf(stderr, "%s\n", err.text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace svc
