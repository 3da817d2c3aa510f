// A core built from its configuration objects: what this build can run is checked at
// create(), so a start fails only for what the machine refuses.
#include "proxy/instance.h"

#include <algorithm>
#include <mutex>

#include "relay.h"

namespace proxy {

namespace {

template <class T>
bool hasSetting(const std::vector<AppSetting>& app) {
  // Asks whether the list holds a setting of type T, at whatever position and however often.
  return std::any_of(app.begin(), app.end(), [](const AppSetting& s) { return std::holds_alternative<T>(s); });
}

class CoreInstance final : public Instance {
 public:
  CoreInstance(Inbound inbound, std::shared_ptr<const OutboundPlan> plan, RelaySettings settings)
      : inbound_(std::move(inbound)), plan_(std::move(plan)), settings_(std::move(settings)) {}
  ~CoreInstance() override { close(); }

  // Holds mu_ throughout, so a close() from another thread waits and then finds the finished
  // relay. A second start while running does nothing and succeeds; after close() the core cannot
  // be started again.
  quarlo::Error start() override {
    std::lock_guard lock(mu_);
    if (closed_) return quarlo::Error("ядро уже закрыто");
    if (relay_) return {};
    auto adapter = createAdapter(inbound_.tun.name, inbound_.tun.mtu);
    if (!adapter.ok()) return adapter.error;
    auto relay = Relay::start(settings_, plan_, std::move(adapter.value));
    if (!relay.ok()) return relay.error;
    relay_ = std::move(relay.value);
    return {};
  }

  void close() override {
    // Declared outside the locked block, so the relay is destroyed at the end of close(), after
    // the dialed connections are shut down and without mu_ held. counters() and connections()
    // therefore do not wait for it to stop. A repeated close() finds nothing to swap out.
    std::unique_ptr<Relay> relay;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      relay.swap(relay_);
    }
    dials_->closeAll();
  }

  quarlo::Result<std::unique_ptr<Connection>> dial(const Destination& dest, Deadline deadline) override {
    // Needs neither mu_ nor a running relay, only the plan and the registry, so a long dial does
    // not hold up close(), which can then end it.
    return dialThrough(*plan_, dest, deadline, dials_);
  }

  Counters counters() const override {
    std::lock_guard lock(mu_);
    // Before start() and after close() there is no relay, and all counts are zero.
    return relay_ ? relay_->counters() : Counters{};
  }

  std::vector<ConnectionInfo> connections() const override {
    std::lock_guard lock(mu_);
    return relay_ ? relay_->connections() : std::vector<ConnectionInfo>{};
  }

 private:
  const Inbound inbound_;
  const std::shared_ptr<const OutboundPlan> plan_;
  const RelaySettings settings_;
  mutable std::mutex mu_;
  std::unique_ptr<Relay> relay_;
  bool closed_ = false;
  // Shared with each dialed connection, which takes itself out of the registry when destroyed and
  // may outlive the instance.
  const std::shared_ptr<DialRegistry> dials_ = std::make_shared<DialRegistry>();
};

}  // namespace

quarlo::Result<std::unique_ptr<Instance>> Instance::create(Config config, Options options) {
  const auto& app = config.app;
  if (!hasSetting<DispatcherSettings>(app) || !hasSetting<InboundManagerSettings>(app) ||
      !hasSetting<OutboundManagerSettings>(app))
    return quarlo::Error("в настройках ядра нет диспетчера или менеджеров входов и выходов");
  if (config.inbounds.size() != 1) return quarlo::Error("ядру нужен ровно один вход");
  if (config.outbounds.size() != 1) return quarlo::Error("ядру нужен ровно один выход");
  const Inbound& in = config.inbounds.front();
  const Outbound& out = config.outbounds.front();
  if (in.tun.name.empty()) return quarlo::Error("у входа ядра нет адаптера");
  if (out.vless.users.size() != 1) return quarlo::Error("у выхода ядра должен быть один пользователь");
  const VlessUser& user = out.vless.users.front();
  if (user.encryption != "none") return quarlo::Error("шифрование VLESS \"" + user.encryption + "\" не поддерживается");
  // Vision needs REALITY's raw socket under it; over anything else, and any other flow, no.
  const bool vision = user.flow == kVisionFlow && std::holds_alternative<RealitySecurity>(out.stream.security) &&
                      std::holds_alternative<TcpTransport>(out.stream.transport);
  if (!user.flow.empty() && !vision)
    return quarlo::Error("поток " + user.flow + " в этой сборке ядра не поддерживается");

  auto plan = std::make_shared<OutboundPlan>();
  auto id = vless::parseUserId(user.id);
  if (!id.ok()) return id.error;
  plan->user = id.value;
  plan->flow = user.flow;
  auto transport = makeTransport(out);
  if (!transport.ok()) return transport.error;
  plan->transport = std::move(transport.value);

  RelaySettings settings;
  settings.mtu = in.tun.mtu;
  settings.sniff = in.sniffing.enabled;
  for (const auto& p : in.sniffing.destOverride) {
    settings.sniffHttp = settings.sniffHttp || p == "http";
    settings.sniffTls = settings.sniffTls || p == "tls";
  }
  // The log settings apply in order; the last one decides where error lines go.
  bool errorLog = false;
  for (const auto& s : app)
    if (auto* log = std::get_if<LogSettings>(&s)) errorLog = log->errorLog != LogType::none;
  if (errorLog) settings.log = options.log;
  return std::unique_ptr<Instance>(new CoreInstance(in, std::move(plan), std::move(settings)));
}

}  // namespace proxy
