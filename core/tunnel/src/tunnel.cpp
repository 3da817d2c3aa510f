#include "tunnel/tunnel.h"

#include "platform/leftovers.h"
#include "tunnel_state.h"

namespace tunnel {

void close(Tunnel& t) {
  if (t.watch.stop) t.watch.stop->raise();
  if (t.follower.joinable()) t.follower.join();
  t.watch.running.reset();
  if (t.inst) {
    // Closing the core also cuts a probe that waits inside it, so the join below is short.
    t.inst->close();
    if (t.prober.joinable()) t.prober.join();
    t.inst.reset();
  }
  if (t.wall) {
    t.filter->disable();
    t.wall = false;
  }
  // On Windows the adapter takes its DNS servers with it; here they are put back explicitly.
  if (t.dnsSet) {
    t.dns->restore();
    t.dnsSet = false;
  }
  {
    std::unique_lock lock(t.devMu);
    if (t.dev && !t.devClosed) t.dev->close();
    t.devClosed = true;
  }
  std::lock_guard lock(t.mu);
  if (t.host && t.phys != 0) {
    t.routes->deleteRoute({*t.host, t.phys, t.hop, 0});
    t.phys = 0;
  }
}

std::unique_ptr<platform::PacketFilter> releaseFirewall(Tunnel& t) {
  if (!t.wall) return nullptr;
  t.wall = false;
  return std::move(t.filter);
}

// Touches nothing of the machine: a second instance builds one too before it learns that the
// channel is taken.
Module::Module(DeviceMaker maker, std::string adapterName, FallbackOptions fallback)
    : maker_(std::move(maker)), adapterName_(std::move(adapterName)), fallback_(std::move(fallback)) {}

Module::~Module() { Down(); }

void Module::TakeOver(bool wanted) {
  // A service killed while its tunnel ran (or while one was being built, before state.json
  // said so) left its firewall, DNS servers and the pinned route to the peer behind, and may
  // leave an adapter and the device's socket file. All of it goes now, whatever state.json
  // says; only the firewall, which held the machine closed until now, goes on holding it when
  // the tunnel is wanted again, until the rebuilt tunnel's own replaces it in one step.
  platform::removeLeftoverRoutes();
  platform::removeLeftoverAdapter(adapterName_);
  platform::removeLeftoverAdapter(kFallbackAdapter);
  platform::removeStaleDeviceSocket(adapterName_);
  platform::restoreLeftoverDns();
  auto leftover = platform::openPacketFilter();
  if (!wanted) {
    leftover->disable();
    return;
  }
  std::lock_guard lock(mu_);
  held_ = std::move(leftover);
}

std::unique_ptr<platform::PacketFilter> Module::takeDown(bool keepFirewall) {
  std::shared_ptr<Tunnel> t;
  std::unique_ptr<platform::PacketFilter> held;
  {
    std::lock_guard lock(mu_);
    t.swap(current_);
    held.swap(held_);
  }
  if (t) {
    if (auto kept = keepFirewall ? releaseFirewall(*t) : nullptr) held = std::move(kept);
    close(*t);
  }
  if (!keepFirewall && held) {
    held->disable();
    held.reset();
  }
  return held;
}

void Module::setErr(const std::string& text) {
  std::lock_guard lock(mu_);
  lastError_ = text;
}

quarlo::Error Module::done(quarlo::Error result) {
  setErr(result.text);
  return result;
}

quarlo::Error Module::Up(const std::string& conf, const std::vector<std::string>& ports) {
  // The replaced tunnel's firewall (or the one a killed run left) keeps the machine closed
  // while the new tunnel is built; the new one's replaces it in one transaction.
  std::unique_ptr<platform::PacketFilter> held = takeDown(true);
  quarlo::Error result;
  try {
    result = upPrimary(conf, ports, held);
  } catch (const std::exception& e) {
    result = quarlo::Error(std::string("запуск: ") + e.what());
  }
  // Whatever the new tunnel did not take over opens again: after a failure, or for a tunnel
  // that does not carry everything.
  if (held) held->disable();
  return done(std::move(result));
}

quarlo::Error Module::upPrimary(const std::string& text, const std::vector<std::string>& ports,
                                std::unique_ptr<platform::PacketFilter>& held) {
  auto conf = parseConf(text);
  if (!conf.ok()) return conf.error;
  // The held firewall stays on: the lookup's queries carry the tunnel's mark, which it lets out.
  auto endpoint = resolve(conf.value, [this](const std::string& host) { return lookup(host); });
  if (!endpoint.ok()) return endpoint.error.wrap("точка входа не найдена: ");
  auto settings = uapi(conf.value);
  if (!settings.ok()) return settings.error;

  auto t = std::make_shared<Tunnel>();
  t->since = fallback_.now();
  t->adapterName = adapterName_;
  // Whatever fails from here on, a thrown failure too (a thread that cannot be started), takes
  // down what was built: the pinned route, the firewall, DNS, the adapter.
  quarlo::Error err;
  try {
    err = buildPrimary(t, conf.value, endpoint.value.addr, settings.value, ports, held);
  } catch (const std::exception& e) {
    err = quarlo::Error(std::string("запуск: ") + e.what());
  } catch (...) {
    err = quarlo::Error("запуск: неизвестный сбой");
  }
  if (err) close(*t);
  return err;
}

quarlo::Error Module::buildPrimary(const std::shared_ptr<Tunnel>& t, const Conf& conf, const IpAddress& endpoint,
                                   const std::string& settings, const std::vector<std::string>& ports,
                                   std::unique_ptr<platform::PacketFilter>& held) {
  if (auto err = pin(*t, endpoint)) return err;

  auto adapter = maker_.adapter(adapterName_, conf.MTU);
  if (!adapter.ok()) return adapter.error.wrap("сетевой адаптер: ");
  t->luid = adapter.value->index();

  wg::Logger log;
  log.debug = [](const std::string&) {};
  log.error = [this](const std::string& line) { setErr(line); };
  auto dev = maker_.device(std::move(adapter.value), std::move(log));
  if (!dev.ok()) return dev.error.wrap("сетевой адаптер: ");
  t->dev = std::move(dev.value);

  // The mark lets the firewall tell the tunnel's own datagrams from everything else.
  std::string deviceSettings = "fwmark=" + std::to_string(kDeviceMark) + "\n" + settings;
  if (auto err = t->dev->set(deviceSettings)) return err.wrap("настройки: ");

  if (auto err = iface(*t, conf, held)) return err;
  if (auto err = t->dev->up()) return err.wrap("запуск: ");

  t->watch = watch(*t->dev, settings, ports);
  start(t);
  return {};
}

void Module::start(const std::shared_ptr<Tunnel>& t) {
  t->follower = fallback_.spawn([t] {
    try {
      follow(t);
    } catch (...) {
    }
  });
  std::lock_guard lock(mu_);
  current_ = t;
}

void Module::Down() { takeDown(false); }

Running Module::Mode() {
  std::lock_guard lock(mu_);
  if (!current_) return {};
  return {current_->inst ? "fb" : "kiv", current_->since};
}

std::string Module::Stats() {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lock(mu_);
    t = current_;
  }
  if (!t) return {};
  if (t->inst) {
    // The channel's handshake is its last successful probe.
    std::lock_guard lock(t->mu);
    std::string out = t->alt ? "mode=fb2\n" : "mode=fb\n";
    if (t->okAt != WallClock::time_point{})
      out += "last_handshake_time_sec=" +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t->okAt.time_since_epoch()).count()) + "\n";
    return out;
  }
  quarlo::Result<std::string> text;
  {
    std::shared_lock lock(t->devMu);
    if (!t->dev || t->devClosed) return {};
    text = t->dev->get();
  }
  if (!text.ok()) return {};
  std::string out;
  std::string_view rest = text.value;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view key = line.substr(0, line.find('='));
    if (key != "private_key" && key != "preshared_key" && !line.empty()) {
      out += line;
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string Module::LastError() {
  std::lock_guard lock(mu_);
  return lastError_;
}

std::vector<std::string> Module::SplitPorts(const std::string& text) { return tunnel::SplitPorts(text); }

}  // namespace tunnel
