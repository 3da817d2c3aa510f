/*
 * Turns SIGTERM and SIGINT into a normal end of the Qt loop: the handler writes a byte to a pipe,
 * and the notifier on its read end drains it and asks for exit status 0. The pipe is global, so
 * only one object may exist at a time.
 */
#include "quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace quarlo::runner {
namespace {

// The handler may only write; the loop hears the byte through the notifier.
int g_wake[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_wake[1], &byte, 1);
}

}  // namespace

QuitSignals::QuitSignals() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then the signals keep their default
  auto* notifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, this);
  QObject::connect(notifier, &QSocketNotifier::activated, this, [] {
    char buf[16];
    // The read end does not block, so this stops once the pipe is empty.
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

QuitSignals::~QuitSignals() {
  if (g_wake[0] < 0) return;
  // Default handling returns before the pipe closes, so a later signal finds no handler using it.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::close(g_wake[0]);
  ::close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
}

}  // namespace quarlo::runner
