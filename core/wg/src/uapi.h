#pragma once
// The cross-platform configuration protocol: the "set" text parsed into a plan that is
// checked whole before anything is applied, and the "get" text rendered from a snapshot.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allowedips.h"
#include "crypto.h"
#include "endpoint.h"
#include "obfuscation.h"
#include "quarlo/error.h"

namespace wg {

struct PeerPlan {
  crypto::Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  bool replaceAllowedIps = false;
  std::optional<crypto::Key> psk;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistentKeepalive;
  std::vector<Prefix> allowedIps;
};

// Indexes into SetPlan::obfuscation, in the order the keys are written.
enum ObfuscationKey { kJc, kJmin, kJmax, kS1, kS2, kH1, kH2, kH3, kH4, kObfuscationKeys };
extern const char* const kObfuscationNames[kObfuscationKeys];

struct SetPlan {
  std::optional<crypto::Key> privateKey;  // all zero: remove the key
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::array<std::optional<uint32_t>, kObfuscationKeys> obfuscation;
  std::vector<PeerPlan> peers;
};

// Parses a whole "set" body; the first bad line is the error ("line 3: ..."), with EINVAL.
quarlo::Result<SetPlan> parseSet(std::string_view text);
// Applies the obfuscation part of a plan to current values; the result's validate() decides.
Obfuscation mergeObfuscation(const Obfuscation& current, const SetPlan& plan);

struct PeerSnapshot {
  crypto::Key publicKey{};
  crypto::Key psk{};
  Endpoint endpoint;
  int64_t lastHandshakeSec = 0, lastHandshakeNsec = 0;
  uint64_t rxBytes = 0, txBytes = 0;
  uint16_t persistentKeepalive = 0;
  std::vector<Prefix> allowedIps;
};

struct DeviceSnapshot {
  std::optional<crypto::Key> privateKey;
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  Obfuscation obfuscation;
  std::vector<PeerSnapshot> peers;
};

std::string renderGet(const DeviceSnapshot& s);

std::string toHex(const uint8_t* p, size_t n);
bool fromHex(std::string_view hex, uint8_t* out, size_t n);

}  // namespace wg
