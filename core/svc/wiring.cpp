// The one place that picks the implementations behind the service body's seams.
#include "svc/wiring.h"

#include <filesystem>

#include "platform/service_host.h"
#include "platform/sessions.h"
#include "svc/module_ops.h"
#include "svc/updater.h"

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
    return std::filesystem::path(exe.value).parent_path().string();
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
