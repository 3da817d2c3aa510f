// The service body with the in-process tunnel and updater doubles, for tests that need a
// whole program whose "up" always succeeds (the crash test kills it at random moments).
#include <csignal>
#include <thread>

#include "svc/doubles.h"
#include "svc/service.h"

namespace {
volatile std::sig_atomic_t gotSignal = 0;
extern "C" void onSignal(int) { gotSignal = 1; }
}  // namespace

int main() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  svc::NoTunnel tunnel;
  svc::NoUpdater updater;
  svc::Service service(tunnel, updater, svc::StateFile(svc::StateFile::defaultFolder()), svc::Timing::system());
  svc::StopSignal stop;
  std::thread watcher([&] {
    while (!gotSignal && !stop.raised()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.raise();
  });
  quarlo::Error e = service.serve(stop);
  stop.raise();
  watcher.join();
  return e ? 1 : 0;
}
