// The implementations behind the service body's seams in the Windows build: the tunnel module
// on the Windows device (the driver's adapter, the Winsock bind) and network backend (IP
// helper, filtering engine), its fallback channel refused until the proxy core has a Windows
// side; the real updater on WinHTTP, CNG's SHA-256 and the sessions.
#include "platform/https_client.h"
#include "platform/service_host.h"
#include "platform/sessions.h"
#include "svc/module_ops.h"
#include "svc/updater.h"
#include "svc/wiring.h"

namespace svc {
namespace {

UpdaterSystem machine() {
  UpdaterSystem s;
  s.https = platform::makeHttpsClient(platform::HttpsSettings{QUARLO_API_CA});
  s.sessionOf = platform::sessionOfProcess;
  s.launchIn = platform::launchInSession;
  s.startInstaller = platform::startDetached;
  s.programFolder = []() -> quarlo::Result<std::string> {
    auto exe = platform::executablePath();
    if (!exe.ok()) return exe.error;
    const size_t cut = exe.value.find_last_of("\\/");
    if (cut == std::string::npos) return quarlo::Error("папка программы не найдена");
    return exe.value.substr(0, cut);
  };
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
