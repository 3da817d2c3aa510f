// The fallback channel: the proxy core on its own adapter "quarlo-tcp", configured like the
// primary tunnel's adapter, with the server pinned to the physical route and a probe through
// the channel standing for its handshake.
#include <thread>

#include "platform/adapter_lookup.h"
#include "probe.h"
#include "tunnel/tunnel.h"
#include "tunnel_state.h"

namespace tunnel {

quarlo::Error Module::UpFB(const std::string& conf, const std::string& fb) {
  // As for the primary tunnel: the replaced tunnel's firewall keeps the machine closed while
  // the channel is built, and the channel's own replaces it in one step.
  std::unique_ptr<platform::PacketFilter> held = takeDown(true);
  quarlo::Error result;
  try {
    result = upFallback(conf, fb, held);
  } catch (const std::exception& e) {
    result = quarlo::Error(std::string("запасной канал: ") + e.what());
  }
  if (held && result) {
    // A failed move leaves nothing up, and whoever asked brings the primary tunnel back next
    // (at once, or at the guard's next tick): the machine stays closed until that bring-up
    // takes this firewall over, as while the same tunnel is rebuilt. Down, or a failed Up,
    // opens it.
    std::lock_guard lock(mu_);
    held_ = std::move(held);
  } else if (held) {
    held->disable();
  }
  return done(std::move(result));
}

quarlo::Error Module::upFallback(const std::string& text, const std::string& fbText,
                                 std::unique_ptr<platform::PacketFilter>& held) {
  auto conf = parseConf(text);
  if (!conf.ok()) return conf.error;
  auto rec = ParseFB(fbText);
  if (!rec.ok()) return rec.error;
  const FB& fb = rec.value;

  // The held firewall stays on: the lookup's queries carry the tunnel's mark, which it lets out.
  auto addrs = lookup(fb.host);
  if (!addrs.ok()) return addrs.error.wrap("запасной вход не найден: ");
  const platform::IpAddress server = addrs.value.front().unmapped();

  auto t = std::make_shared<Tunnel>();
  t->since = fallback_.now();
  t->alt = fb.use_alt && fb.alt.has_value();
  t->adapterName = kFallbackAdapter;
  // As for the primary tunnel: any failure from here on, a thrown one too (a thread that
  // cannot be started, with the probe's perhaps already running), closes what was built.
  quarlo::Error err;
  try {
    err = buildFallback(t, conf.value, fb, server, held);
  } catch (const std::exception& e) {
    err = quarlo::Error(std::string("запасной канал: ") + e.what());
  } catch (...) {
    err = quarlo::Error("запасной канал: неизвестный сбой");
  }
  if (err) close(*t);
  return err;
}

quarlo::Error Module::buildFallback(const std::shared_ptr<Tunnel>& t, const Conf& conf, const FB& fb,
                                    const platform::IpAddress& server,
                                    std::unique_ptr<platform::PacketFilter>& held) {
  // The channel's own connection to the server goes over the physical network.
  if (auto err = pin(*t, server)) return err;

  auto config = XrayConfig(kFallbackAdapter, conf.MTU, server.text(), fb.port, fb.pub, fb.sid, fb.sni, fb.id,
                           fb.alt, fb.use_alt);
  if (!config.ok()) return config.error;
  // The firewall lets out what carries the tunnel's mark, as it does the device's datagrams.
  for (auto& out : config.value.outbounds) out.stream.mark = kDeviceMark;

  auto inst = fallback_.core(std::move(config.value));
  if (!inst.ok()) return inst.error.wrap("запасной канал: ");
  t->inst = std::move(inst.value);
  if (auto err = t->inst->start()) return err.wrap("запасной канал: ");

  // Once started, the core's inbound has created the adapter.
  quarlo::Result<int> index = quarlo::Error("нет адаптера");
  for (int i = 0; i < kAdapterTries; ++i) {
    index = platform::findAdapter(kFallbackAdapter);
    if (index.ok()) break;
    std::this_thread::sleep_for(kAdapterRetry);
  }
  if (!index.ok()) return index.error.wrap("адаптер запасного канала: ");
  t->luid = index.value;

  if (auto err = iface(*t, conf, held)) return err;

  t->watch.stop = std::make_shared<StopSignal>();
  Prober prober{t->inst.get(), fallback_.checkHost, fallback_.now};
  Tunnel* raw = t.get();
  t->prober = fallback_.spawn([prober, raw] {
    try {
      probe(prober, *raw);
    } catch (...) {
      // The channel runs on without its probe; the guard then finds it dead and moves on.
    }
  });
  start(t);
  return {};
}

}  // namespace tunnel
