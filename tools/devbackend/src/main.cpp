// devbackend: the development stand-in for the outside backend (see --help).
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "options.h"
#include "server.h"

namespace {

std::mutex g_logMutex;

void logLine(const std::string& line) {
  // Called from every server thread: the reentrant time conversion, then one line at a time.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard lock(g_logMutex);
  std::cout << stamp << " " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = devbackend::parseOptions(argc, argv);
  if (!parsed.ok()) {
    std::cerr << "devbackend: " << parsed.error.text << "\n";
    return 2;
  }
  devbackend::Options& o = parsed.value;
  if (o.help) {
    std::cout << devbackend::helpText();
    return 0;
  }

  auto identity = o.certPath.empty() ? devbackend::makeSelfSigned(o.host)
                                     : devbackend::loadIdentity(o.certPath, o.keyPath);
  if (!identity.ok()) {
    std::cerr << "devbackend: " << identity.error.text << "\n";
    return 1;
  }
  if (!o.certOut.empty()) {
    std::ofstream out(o.certOut, std::ios::trunc);
    out << identity.value.certPem();
    if (!out) {
      std::cerr << "devbackend: cannot write " << o.certOut << "\n";
      return 1;
    }
  }

  // Signals are taken by one thread, which stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  devbackend::Backend backend(o.settings, logLine);
  devbackend::Release release(o.settings, logLine);
  devbackend::Server server(backend, release, identity.value, logLine);
  if (!server.valid()) {
    std::cerr << "devbackend: the TLS set-up failed\n";
    return 1;
  }
  auto port = server.bind(o.host, o.port);
  if (!port.ok()) {
    std::cerr << "devbackend: " << port.error.text << "\n";
    return 1;
  }
  const std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  logLine("listening on https://" + shown + ":" + std::to_string(port.value));

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    logLine("stopping");
    server.stop();
  });
  server.run();
  // The server also ends when listening fails; wake the waiter in that case.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
