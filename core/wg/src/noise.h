#pragma once
// The Noise_IKpsk2 handshake as the protocol fixes it: building and opening the initiation
// and the response, and deriving the transport keys. Pure computation: no sockets, no clock,
// no peer table; the caller passes what a step needs and stores what it returns.
#include <cstdint>
#include <functional>
#include <memory>

#include "crypto.h"

namespace wg {

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kTransportHeaderSize = 16;
constexpr size_t kTransportMinSize = kTransportHeaderSize + crypto::kTagSize;
constexpr size_t kTimestampSize = 12;

// Byte offsets of the MACs: each MAC covers everything before it.
constexpr size_t kInitiationMac1 = 116;
constexpr size_t kResponseMac1 = 60;

// The local static identity and the keys derived from it. Made once per private key and shared
// by every handshake, never copied, so the private key sits in one place and is wiped there
// when the last handshake using it is done.
struct Identity {
  crypto::Key priv{};
  crypto::Key pub{};
  crypto::Hash mac1Key{};    // HASH("mac1----" || pub): peers MAC messages to us with it
  crypto::Hash cookieKey{};  // HASH("cookie--" || pub): we seal cookie replies with it
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() { crypto::wipe(priv.data(), priv.size()); }
};
std::shared_ptr<const Identity> makeIdentity(const crypto::Key& priv);
// The static-static secret with the peer whose static key is PUB. It never changes while both
// keys stay, so it is computed once per peer, not per handshake; false for a key no secret
// can come from.
bool staticSecret(crypto::Key& out, const Identity& local, const crypto::Key& pub);
// The keys a peer with static key PUB expects us to use toward it.
crypto::Hash mac1KeyFor(const crypto::Key& pub);
crypto::Hash cookieKeyFor(const crypto::Key& pub);

enum class HandshakeState { None, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  HandshakeState state = HandshakeState::None;
  crypto::Hash hash{};
  crypto::Hash chainKey{};
  crypto::Key ephemeralPriv{};
  crypto::Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  void clear();
  Handshake() = default;
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;
  ~Handshake() { crypto::wipe(this, sizeof *this); }  // copies on a stack take their secrets along
};

// Writes the initiation into msg (all 148 bytes; the MAC fields zero) for the peer with static
// key REMOTE and static-static secret SS; TYPE goes in the first four bytes, little endian.
bool createInitiation(Handshake& hs, const Identity& local, const crypto::Key& remote, const crypto::Key& ss,
                      uint32_t type, uint32_t localIndex, const uint8_t timestamp[kTimestampSize],
                      uint8_t msg[kInitiationSize]);

// What an authentic initiation carried.
struct ConsumedInitiation {
  Handshake hs;  // state InitiationConsumed, remoteIndex and remoteEphemeral set
  crypto::Key remoteStatic{};
  uint8_t timestamp[kTimestampSize]{};
};
// Finds the static-static secret for the initiator's static key; false for a key we do not know.
using StaticSecretOf = std::function<bool(const crypto::Key& remoteStatic, crypto::Key& ss)>;
// Opens an initiation. An unknown initiator costs one Diffie-Hellman (the one that reveals its
// static key), not the two a known one does.
bool consumeInitiation(const Identity& local, const uint8_t msg[kInitiationSize], const StaticSecretOf& secretOf,
                       ConsumedInitiation& out);

// Responds to a consumed initiation (hs in state InitiationConsumed).
bool createResponse(Handshake& hs, const crypto::Key& remoteStatic, const crypto::Key& psk,
                    uint32_t type, uint32_t localIndex, uint8_t msg[kResponseSize]);

// Opens a response to our initiation (hs in state InitiationCreated). On success hs moves to
// ResponseConsumed; on failure hs is unchanged.
bool consumeResponse(Handshake& hs, const Identity& local, const crypto::Key& psk,
                     const uint8_t msg[kResponseSize]);

// Transport keys of a finished handshake; clears the handshake's secrets.
void deriveTransportKeys(Handshake& hs, bool initiator, crypto::Key& send, crypto::Key& receive);

// TAI64N of the given wall time (seconds and nanoseconds since the Unix epoch), the nanoseconds
// rounded down to steps of 2^24 (about 17 ms): enough to order initiations sent at the rate we
// allow, without putting the sender's exact clock on the wire.
void tai64n(int64_t sec, int64_t nsec, uint8_t out[kTimestampSize]);

inline uint32_t readLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void writeLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t readLE64(const uint8_t* p) {
  return uint64_t(readLE32(p)) | uint64_t(readLE32(p + 4)) << 32;
}
inline void writeLE64(uint8_t* p, uint64_t v) {
  writeLE32(p, uint32_t(v));
  writeLE32(p + 4, uint32_t(v >> 32));
}

}  // namespace wg
