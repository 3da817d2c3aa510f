// The one place that picks the implementations behind the service body's seams: the tunnel
// module on the platform's device and network backend (on Windows the driver's adapter, the
// Winsock bind, IP helper and the filtering engine, its fallback channel refused until the
// proxy core has a Windows side), and the real updater on the platform's HTTPS client,
// SHA-256 and sessions.
#include "svc/wiring.h"

#include <filesystem>

#include "platform/https_client.h"
#include "platform/service_host.h"
#include "platform/sessions.h"
#include "svc/module_ops.h"
#include "svc/updater.h"

namespace svc {
namespace {

// The folder part of the program's path, cut as text: the path is UTF-8, which a
// std::filesystem::path made from it on Windows would read in the ANSI code page.
quarlo::Result<std::string> programFolder() {
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.error;
  const char separators[] = {static_cast<char>(std::filesystem::path::preferred_separator), '/', '\0'};
  const size_t cut = exe.value.find_last_of(separators);
  if (cut == std::string::npos) return quarlo::Error("папка программы не найдена");
  return exe.value.substr(0, cut == 0 ? 1 : cut);
}

UpdaterSystem machine() {
  UpdaterSystem s;
  s.https = platform::makeHttpsClient(platform::HttpsSettings{QUARLO_API_CA});
  s.sessionOf = platform::sessionOfProcess;
  s.launchIn = platform::launchInSession;
  s.startInstaller = platform::startDetached;
  s.programFolder = programFolder;
  s.runnerName = platform::runnerFileName();
  return s;
}

}  // namespace

Components makeComponents() {
  Components c;
  c.tunnel = moduleOps();
  c.updater = std::make_unique<Updater>(UpdaterSettings{QUARLO_BUILD_NUMBER, QUARLO_API_PRIMARY, {}}, machine(),
                                        StateFile(StateFile::defaultFolder()));
  return c;
}

}  // namespace svc
