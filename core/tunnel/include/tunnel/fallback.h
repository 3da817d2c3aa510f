#pragma once
// The fallback channel's record as the app sends it, and the proxy core configuration built
// from it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/config.h"
#include "proxy/instance.h"
#include "quarlo/error.h"

namespace tunnel {

struct FBAlt {
  int port = 0;
  std::string path;
};

struct FB {
  std::string host;
  int port = 0;
  std::string pub;
  std::string sid;
  std::string sni;
  std::string id;
  std::optional<FBAlt> alt;
  bool use_alt = false;
};

quarlo::Result<FB> ParseFB(std::string_view text);

quarlo::Result<proxy::Config> XrayConfig(const std::string& adapter, int mtu, const std::string& host, int port,
                                         const std::string& pub, const std::string& sid, const std::string& sni,
                                         const std::string& id, const std::optional<FBAlt>& alt, bool use_alt);

// How the module gets its proxy core; proxy::Instance::create by default.
using CoreMaker = std::function<quarlo::Result<std::unique_ptr<proxy::Instance>>(proxy::Config)>;
CoreMaker productCore();

// A core whose outbound speaks TLS (trusting caPem, checking the record's server name) where
// the configuration asks for REALITY, with no flow, and TCP where it asks for SplitHTTP on the
// alternative port: the channel against a server that has none of those, for tests only.
CoreMaker tlsTestCore(std::string caPem);

inline constexpr const char* kFallbackAdapter = "quarlo-tcp";
inline constexpr std::chrono::seconds kProbePeriod{20};
inline constexpr std::chrono::seconds kProbeTimeout{8};
inline constexpr int kAdapterTries = 50;
inline constexpr std::chrono::milliseconds kAdapterRetry{100};

// The connectivity-check host of this build ("host" or "host:port").
std::string defaultCheckHost();

inline constexpr const char* kErrFbIncomplete = "неполные параметры запасного входа";
inline constexpr const char* kErrFbKey = "неверный ключ запасного входа";
inline constexpr const char* kErrFbShortId = "неверный shortId запасного входа";

}  // namespace tunnel
