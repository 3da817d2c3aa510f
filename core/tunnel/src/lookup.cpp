// Name lookups of the endpoint and the fallback server: done before the caller takes its lock
// (Prepare), with a time limit, and by a resolver whose queries carry the tunnel's mark, so a
// firewall kept closed across a bring-up still lets them out.
#include "platform/dns_lookup.h"
#include "tunnel/tunnel.h"

namespace tunnel {
namespace {

using Steady = std::chrono::steady_clock;

// The host of the endpoint, when it is a name.
std::string endpointName(const std::string& text) {
  auto conf = parseConf(text);
  if (!conf.ok()) return {};
  auto it = conf.value.peer.find("endpoint");
  if (it == conf.value.peer.end()) return {};
  HostPort hp = splitHostPort(it->second);
  if (!hp.ok || platform::parseAddress(hp.host).ok() || hp.host.find('\0') != std::string::npos) return {};
  return hp.host;
}

std::string serverName(const std::string& fbText) {
  auto rec = ParseFB(fbText);
  if (!rec.ok() || platform::parseAddress(rec.value.host).ok()) return {};
  return rec.value.host;
}

quarlo::Result<std::vector<platform::IpAddress>> lookupWithin(const std::string& host,
                                                              const std::function<bool()>& cancelled) {
  platform::LookupOptions options;
  options.deadline = Steady::now() + kLookupLimit;
  options.mark = kDeviceMark;
  options.cancelled = cancelled;
  return platform::lookupHost(host, options);
}

}  // namespace

bool Module::Prepare(const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled) {
  bool looked = false;
  for (const std::string& host : {endpointName(conf), fb.empty() ? std::string() : serverName(fb)}) {
    if (host.empty()) continue;
    looked = true;
    if (cancelled && cancelled()) break;
    auto answer = lookupWithin(host, cancelled);
    // A lookup given up is no answer: the bring-up, if one still comes, asks again.
    if (cancelled && cancelled()) break;
    std::lock_guard lock(lookupMu_);
    prepared_[host] = Prepared{std::move(answer), Steady::now()};
  }
  return looked;
}

quarlo::Result<std::vector<platform::IpAddress>> Module::lookup(const std::string& host) {
  {
    std::lock_guard lock(lookupMu_);
    for (auto it = prepared_.begin(); it != prepared_.end();)
      it = Steady::now() - it->second.at > kPreparedFresh ? prepared_.erase(it) : std::next(it);
    auto it = prepared_.find(host);
    if (it != prepared_.end()) return it->second.answer;
  }
  return lookupWithin(host, {});
}

}  // namespace tunnel
