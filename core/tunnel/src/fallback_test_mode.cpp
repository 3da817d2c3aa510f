// The channel's TLS test mode: the same record, the same bring-up, against a VLESS server
// that speaks plain TLS. Built into test programs only.
#include "tunnel/fallback.h"

namespace tunnel {

CoreMaker tlsTestCore(std::string caPem) {
  return [caPem = std::move(caPem)](proxy::Config c) {
    for (auto& out : c.outbounds) {
      if (auto* reality = std::get_if<proxy::RealitySecurity>(&out.stream.security))
        out.stream.security = proxy::TlsSecurity{reality->serverName, caPem};
      if (std::holds_alternative<proxy::SplitHttpTransport>(out.stream.transport))
        out.stream.transport = proxy::TcpTransport{};
      for (auto& user : out.vless.users) user.flow.clear();
    }
    return proxy::Instance::create(std::move(c));
  };
}

}  // namespace tunnel
