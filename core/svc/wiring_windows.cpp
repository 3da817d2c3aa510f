// The implementations behind the service body's seams in the Windows build. The Windows tunnel
// (adapter, device, routes, filter) is not part of this build yet: a bring-up reads and checks
// the configuration as the tunnel will, then fails with a message that says what is missing,
// so "up" answers the configuration's own errors and never claims a tunnel it does not have.
// The updater is the real one, on the Windows pieces: WinHTTP, CNG's SHA-256, the sessions.
#include <mutex>

#include "platform/https_client.h"
#include "platform/service_host.h"
#include "platform/sessions.h"
#include "svc/updater.h"
#include "svc/wiring.h"
#include "tunnel/conf.h"

namespace svc {
namespace {

constexpr const char* kNoWindowsTunnel = "сетевой адаптер: туннель для Windows в этой сборке отсутствует";
class ConfigurationOnly final : public TunnelOps {
 public:
  quarlo::Error Up(const std::string& text, const std::vector<std::string>&) override {
    return remember(check(text));
  }
  quarlo::Error UpFB(const std::string&, const std::string&) override {
    return remember(quarlo::Error("запасной канал недоступен"));
  }
  void Down() override {}
  TunnelMode Mode() override { return {}; }
  std::string Stats() override { return {}; }
  std::string LastError() override {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::string> SplitPorts(const std::string& text) override { return tunnel::SplitPorts(text); }

 private:
  static quarlo::Error check(const std::string& text) {
    auto conf = tunnel::parseConf(text);
    if (!conf.ok()) return conf.error;
    auto endpoint = tunnel::resolve(conf.value);
    if (!endpoint.ok()) return endpoint.error.wrap("точка входа не найдена: ");
    if (auto settings = tunnel::uapi(conf.value); !settings.ok()) return settings.error;
    return quarlo::Error(kNoWindowsTunnel);
  }

  quarlo::Error remember(quarlo::Error e) {
    std::lock_guard lock(mu_);
    last_ = e.text;
    return e;
  }

  std::mutex mu_;
  std::string last_;
};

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
  c.tunnel = std::make_unique<ConfigurationOnly>();
  c.updater = std::make_unique<Updater>(UpdaterSettings{QUARLO_BUILD_NUMBER, QUARLO_API_PRIMARY, {}}, machine(),
                                        StateFile(StateFile::defaultFolder()));
  return c;
}

}  // namespace svc
