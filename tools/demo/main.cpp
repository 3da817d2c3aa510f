// quarlo-demo: the app's core, headless, driving the real service through the real bridge
// library (see --help). tools/demo.sh sets up the backend, the peer and the service around it.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSslCertificate>

#include "demo_options.h"
#include "demo_session.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  (void)!::write(g_signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto parsed = quarlo::demo::parseDemoOptions(app.arguments());
  if (!parsed.ok()) {
    std::fprintf(stderr, "quarlo-demo: %s\n", parsed.error.text.c_str());
    return 2;
  }
  if (parsed.value.help) {
    std::fputs(quarlo::demo::demoHelpText(), stdout);
    return 0;
  }
  const auto trusted = QSslCertificate::fromPath(parsed.value.caFile);
  if (trusted.isEmpty()) {
    std::fprintf(stderr, "quarlo-demo: no certificate in %s\n", qPrintable(parsed.value.caFile));
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QUARLO_PIPE")) {
    std::fprintf(stderr, "quarlo-demo: note: QUARLO_PIPE is not set; the bridge library uses its default socket\n");
  }

  quarlo::app::ApiSettings api;
  api.primaryHost = parsed.value.backend;
  api.secondaryHost = parsed.value.backend;
  api.extraTrusted = trusted;

  // Signals become events: the session takes the tunnel down before the program ends.
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("quarlo-demo: pipe");
    return 1;
  }
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  quarlo::demo::DemoSession session(parsed.value, api);
  QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &session, [&session] {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
    session.interrupt();
  });
  int status = 1;
  session.run([&](int s) {
    status = s;
    QCoreApplication::quit();
  });
  app.exec();
  return status;
}
