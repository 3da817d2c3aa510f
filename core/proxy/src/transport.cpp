// The outbound's stream settings turned into the transport and security that open streams.
#include "stream.h"

#include <algorithm>

#include <optional>

#include "platform/name_resolver.h"
#include "vless.h"

namespace proxy {
namespace {

class TcpTransportImpl final : public StreamTransport {
 public:
  TcpTransportImpl(platform::IpAddress addr, uint16_t port, uint32_t mark, std::unique_ptr<StreamSecurity> security,
                   std::optional<vless::UserId> vision)
      : addr_(addr), port_(port), mark_(mark), security_(std::move(security)), vision_(vision) {}

  quarlo::Result<std::unique_ptr<Stream>> open() const override {
    auto raw = openTcp(addr_, port_, mark_);
    if (!raw.ok()) return raw.error;
    auto secured = security_->secure(std::move(raw.value));
    if (!secured.ok() || !vision_) return secured;
    return visionStream(std::move(secured.value), *vision_);
  }

 private:
  platform::IpAddress addr_;
  uint16_t port_;
  uint32_t mark_;
  std::unique_ptr<StreamSecurity> security_;
  std::optional<vless::UserId> vision_;  // the user, when the flow is Vision
};

}  // namespace

quarlo::Result<std::unique_ptr<StreamSecurity>> makeSecurity(const Security& settings) {
  if (std::holds_alternative<NoSecurity>(settings)) return plainSecurity();
  if (auto* tls = std::get_if<TlsSecurity>(&settings)) return tlsSecurity(*tls);
  const auto& reality = std::get<RealitySecurity>(settings);
  if (!reality.fingerprint.empty() && reality.fingerprint != "chrome")
    return quarlo::Error("REALITY: отпечаток \"" + reality.fingerprint + "\" не поддерживается");
  if (std::all_of(reality.publicKey.begin(), reality.publicKey.end(), [](uint8_t b) { return b == 0; }))
    return quarlo::Error("REALITY: не задан ключ сервера");
  return realitySecurity(reality);
}

quarlo::Result<std::unique_ptr<StreamTransport>> makeTransport(const Outbound& outbound) {
  const SplitHttpTransport* split = nullptr;
  std::string splitHost;
  if (auto* sh = std::get_if<SplitHttpTransport>(&outbound.stream.transport)) {
    // stream-one over HTTP/2 is what "auto" resolves to over REALITY; other modes and
    // securities are not built.
    auto* reality = std::get_if<RealitySecurity>(&outbound.stream.security);
    if (!reality || (!sh->mode.empty() && sh->mode != "auto" && sh->mode != "stream-one"))
      return quarlo::Error("транспорт SplitHTTP в этой сборке ядра работает только поверх REALITY в режиме stream-one");
    splitHost = reality->serverName.empty() ? outbound.vless.address : reality->serverName;
    split = sh;
  }
  auto security = makeSecurity(outbound.stream.security);
  if (!security.ok()) return security.error;
  const auto& server = outbound.vless;
  if (server.port == 0) return quarlo::Error("не задан порт сервера");
  auto addr = platform::parseAddress(server.address);
  if (!addr.ok()) {
    auto all = platform::resolveHost(server.address);
    if (!all.ok()) return all.error;
    addr.value = all.value.front();
  }
  std::optional<vless::UserId> vision;
  if (!server.users.empty() && server.users.front().flow == kVisionFlow) {
    auto id = vless::parseUserId(server.users.front().id);
    if (!id.ok()) return id.error;
    vision = id.value;
  }
  if (split) {
    std::shared_ptr<StreamSecurity> shared(std::move(security.value));
    const platform::IpAddress to = addr.value.unmapped();
    const uint16_t port = server.port;
    const uint32_t mark = outbound.stream.mark;
    SecuredDial dial = [shared, to, port, mark]() -> quarlo::Result<std::unique_ptr<Stream>> {
      auto raw = openTcp(to, port, mark);
      if (!raw.ok()) return raw.error;
      return shared->secure(std::move(raw.value));
    };
    return splitHttpTransport(std::move(dial), splitHost, split->path, split->mux);
  }
  return std::unique_ptr<StreamTransport>(new TcpTransportImpl(addr.value.unmapped(), server.port, outbound.stream.mark,
                                                               std::move(security.value), vision));
}

}  // namespace proxy
