// The implementations behind the service body's seams in the Windows build. The Windows tunnel
// (adapter, device, routes, filter) is not part of this build yet: a bring-up reads and checks
// the configuration as the tunnel will, then fails with a message that says what is missing,
// so "up" answers the configuration's own errors and never claims a tunnel it does not have.
// The updater's Windows pieces are missing too: an update fails at once and says so, rather
// than being taken and never happening.
#include <mutex>

#include "svc/ops.h"
#include "svc/wiring.h"
#include "tunnel/conf.h"

namespace svc {
namespace {

constexpr const char* kNoWindowsTunnel = "сетевой адаптер: туннель для Windows в этой сборке отсутствует";
constexpr const char* kNoWindowsUpdater = "err: обновление для Windows в этой сборке отсутствует";

class UpdaterMissing final : public UpdaterOps {
 public:
  void startUpdate(uint32_t) override {
    std::lock_guard lock(mu_);
    state_ = kNoWindowsUpdater;
  }
  std::string updState() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void relaunch() override {}

 private:
  std::mutex mu_;
  std::string state_;  // empty until an update was asked for, as with the real updater
};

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

}  // namespace

Components makeComponents() {
  Components c;
  c.tunnel = std::make_unique<ConfigurationOnly>();
  c.updater = std::make_unique<UpdaterMissing>();
  return c;
}

}  // namespace svc
