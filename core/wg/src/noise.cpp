/*
 * Advances a chaining key and a transcript hash through the handshake; the two sides agree on keys
 * only if they mix the same values in the same order. The initiator runs createInitiation then
 * consumeResponse, the responder consumeInitiation then createResponse, and both finish with
 * deriveTransportKeys. The state in Handshake enforces that order, as the second step refuses a
 * handshake its first step did not leave. Each step works on local copies and stores them only
 * once its checks have passed.
 */
#include "noise.h"

#include <cstring>
#include <string_view>

namespace wg {
namespace {

using crypto::Hash;
using crypto::Key;
using Bytes = std::span<const uint8_t>;

// These strings are hashed into the starting state and the MAC keys, so changing one byte breaks
// agreement with every peer.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The chaining key and hash every handshake starts from, before the responder's key is mixed in.
void initialState(Hash& ck, Hash& h) {
  ck = crypto::hash({bytes(kConstruction)});
  h = crypto::hash({ck, bytes(kIdentifier)});
}

// Seal and open take this hash as associated data, so a tag verifies only if both sides saw the
// same transcript.
void mixHash(Hash& h, Bytes data) { h = crypto::hash({h, data}); }

// ck, k = KDF2(ck, secret)
void mixSecret(Hash& ck, Key& k, const Key& secret) {
  Hash t1, t2;
  crypto::Scrub scrub(t2);
  crypto::kdf(ck, secret, &t1, &t2);
  ck = t1;
  std::memcpy(k.data(), t2.data(), k.size());
}

// ck, k = KDF2(ck, DH(priv, pub))
bool mixKey(Hash& ck, Key& k, const Key& priv, const Key& pub) {
  Key dh;
  crypto::Scrub scrub(dh);
  if (!crypto::shared(dh, priv, pub)) return false;
  mixSecret(ck, k, dh);
  return true;
}

// Like mixKey but without a cipher key, since the response seals nothing between its two DH
// results. On failure ck is unchanged.
bool mixDh(Hash& ck, const Key& priv, const Key& pub) {
  Key dh;
  crypto::Scrub scrub(dh);
  if (!crypto::shared(dh, priv, pub)) return false;
  crypto::kdf(ck, dh, &ck);
  return true;
}

Key asKey(const Hash& h) {
  Key k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

}  // namespace

void Handshake::clear() {
  crypto::wipe(this, sizeof *this);
  // Set again so the state does not depend on which byte value the wipe leaves.
  state = HandshakeState::None;
}

// Both keys come from a public key alone, so either side can compute them; the labels keep the two
// apart.
crypto::Hash mac1KeyFor(const crypto::Key& pub) { return crypto::hash({bytes(kLabelMac1), pub}); }
crypto::Hash cookieKeyFor(const crypto::Key& pub) { return crypto::hash({bytes(kLabelCookie), pub}); }

std::shared_ptr<const Identity> makeIdentity(const crypto::Key& priv) {
  auto id = std::make_shared<Identity>();
  id->priv = priv;
  id->pub = crypto::publicFromPrivate(priv);
  id->mac1Key = mac1KeyFor(id->pub);
  id->cookieKey = cookieKeyFor(id->pub);
  return id;
}

bool staticSecret(crypto::Key& out, const Identity& local, const crypto::Key& pub) {
  return crypto::shared(out, local.priv, pub);
}

bool createInitiation(Handshake& hs, const Identity& local, const Key& remote, const Key& ss, uint32_t type,
                      uint32_t localIndex, const uint8_t timestamp[kTimestampSize],
                      uint8_t msg[kInitiationSize]) {
  Hash ck, h;
  Key eph = crypto::generatePrivate(), k;
  crypto::Scrub scrub(ck, eph, k);
  initialState(ck, h);
  // This key is never sent, yet it binds the message: a responder with another static key cannot
  // open it.
  mixHash(h, remote);
  Key ephPub = crypto::publicFromPrivate(eph);

  // Layout: type at 0, sender index at 4, ephemeral key at 8, sealed static key at 40 (32 + 16 tag
  // = 48), sealed timestamp at 88 (12 + 16 = 28), ending at 116 where the MACs begin.
  std::memset(msg, 0, kInitiationSize);
  writeLE32(msg, type);
  writeLE32(msg + 4, localIndex);
  std::memcpy(msg + 8, ephPub.data(), 32);
  crypto::kdf(ck, ephPub, &ck);
  mixHash(h, ephPub);

  if (!mixKey(ck, k, eph, remote)) return false;
  // Nonce 0 is fine only because k is freshly derived before each seal; sealing twice under one k
  // would reuse the nonce.
  crypto::seal(k, 0, local.pub.data(), 32, h, msg + 40);
  mixHash(h, Bytes(msg + 40, 48));

  mixSecret(ck, k, ss);
  crypto::seal(k, 0, timestamp, kTimestampSize, h, msg + 88);
  mixHash(h, Bytes(msg + 88, 28));

  hs.state = HandshakeState::InitiationCreated;
  hs.hash = h;
  hs.chainKey = ck;
  hs.ephemeralPriv = eph;
  hs.localIndex = localIndex;
  hs.remoteIndex = 0;
  return true;
}

bool consumeInitiation(const Identity& local, const uint8_t msg[kInitiationSize], const StaticSecretOf& secretOf,
                       ConsumedInitiation& out) {
  Hash ck, h;
  Key k, ss;
  crypto::Scrub scrub(ck, k, ss);
  initialState(ck, h);
  mixHash(h, local.pub);
  Key ephPub;
  std::memcpy(ephPub.data(), msg + 8, 32);
  crypto::kdf(ck, ephPub, &ck);
  mixHash(h, ephPub);

  // Gives the same secret as the initiator's DH of its ephemeral private key with our static
  // public key.
  if (!mixKey(ck, k, local.priv, ephPub)) return false;
  Key remoteStatic;
  if (!crypto::open(k, 0, msg + 40, 48, h, remoteStatic.data())) return false;
  mixHash(h, Bytes(msg + 40, 48));

  // The sender has not yet proved it owns this static key; the timestamp's tag below does that,
  // because its key depends on ss. The callback should therefore only look things up.
  if (!secretOf(remoteStatic, ss)) return false;
  mixSecret(ck, k, ss);
  uint8_t ts[kTimestampSize];
  if (!crypto::open(k, 0, msg + 88, 28, h, ts)) return false;
  mixHash(h, Bytes(msg + 88, 28));

  out.hs.state = HandshakeState::InitiationConsumed;
  out.hs.hash = h;
  out.hs.chainKey = ck;
  out.hs.remoteEphemeral = ephPub;
  out.hs.remoteIndex = readLE32(msg + 4);
  out.remoteStatic = remoteStatic;
  std::memcpy(out.timestamp, ts, sizeof ts);
  return true;
}

bool createResponse(Handshake& hs, const Key& remoteStatic, const Key& psk, uint32_t type,
                    uint32_t localIndex, uint8_t msg[kResponseSize]) {
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  Hash ck = hs.chainKey, h = hs.hash, t1, tau, t3;
  Key eph = crypto::generatePrivate(), k;
  crypto::Scrub scrub(ck, eph, k, t1, tau, t3);
  Key ephPub = crypto::publicFromPrivate(eph);

  std::memset(msg, 0, kResponseSize);
  writeLE32(msg, type);
  writeLE32(msg + 4, localIndex);
  writeLE32(msg + 8, hs.remoteIndex);
  std::memcpy(msg + 12, ephPub.data(), 32);
  crypto::kdf(ck, ephPub, &ck);
  mixHash(h, ephPub);
  // Ephemeral with ephemeral first, then ephemeral with the initiator's static key;
  // consumeResponse mixes the same two secrets in this order from its own private keys.
  if (!mixDh(ck, eph, hs.remoteEphemeral)) return false;
  if (!mixDh(ck, eph, remoteStatic)) return false;

  // One derivation gives the next chaining key, a value for the transcript and the cipher key, so
  // a differing psk makes the tag check in consumeResponse fail.
  crypto::kdf(ck, psk, &t1, &tau, &t3);
  ck = t1;
  mixHash(h, tau);
  k = asKey(t3);
  // Sealing nothing leaves just the 16-byte tag at 44, which confirms the keys and ends at 60,
  // where the first MAC starts.
  crypto::seal(k, 0, nullptr, 0, h, msg + 44);
  mixHash(h, Bytes(msg + 44, 16));

  hs.state = HandshakeState::ResponseCreated;
  hs.chainKey = ck;
  hs.hash = h;
  hs.localIndex = localIndex;
  return true;
}

bool consumeResponse(Handshake& hs, const Identity& local, const Key& psk, const uint8_t msg[kResponseSize]) {
  if (hs.state != HandshakeState::InitiationCreated) return false;
  Hash ck = hs.chainKey, h = hs.hash, t1, tau, t3;
  Key k;
  crypto::Scrub scrub(ck, k, t1, tau, t3);
  Key ephPub;
  std::memcpy(ephPub.data(), msg + 12, 32);
  crypto::kdf(ck, ephPub, &ck);
  mixHash(h, ephPub);
  if (!mixDh(ck, hs.ephemeralPriv, ephPub)) return false;
  if (!mixDh(ck, local.priv, ephPub)) return false;

  crypto::kdf(ck, psk, &t1, &tau, &t3);
  ck = t1;
  mixHash(h, tau);
  k = asKey(t3);
  // The plaintext is empty; the array only supplies a valid pointer.
  uint8_t empty[1];
  if (!crypto::open(k, 0, msg + 44, 16, h, empty)) return false;
  mixHash(h, Bytes(msg + 44, 16));

  hs.state = HandshakeState::ResponseConsumed;
  hs.chainKey = ck;
  hs.hash = h;
  hs.remoteIndex = readLE32(msg + 4);
  return true;
}

void deriveTransportKeys(Handshake& hs, bool initiator, Key& send, Key& receive) {
  Hash t1, t2;
  crypto::Scrub scrub(t1, t2);
  crypto::kdf(hs.chainKey, {}, &t1, &t2);
  // The first key covers initiator to responder, the second the reverse, so one side's send key is
  // the other's receive key.
  send = asKey(initiator ? t1 : t2);
  receive = asKey(initiator ? t2 : t1);
  // The clear wipes the indices too, but callers still read remoteIndex afterwards. The state
  // stays None, so these keys cannot be derived twice from one handshake.
  uint32_t li = hs.localIndex, ri = hs.remoteIndex;
  hs.clear();
  hs.localIndex = li;
  hs.remoteIndex = ri;
}

void tai64n(int64_t sec, int64_t nsec, uint8_t out[kTimestampSize]) {
  constexpr uint32_t kWhitened = (1u << 24) - 1;
  uint64_t label = 0x400000000000000aULL + uint64_t(sec);
  // Big endian, so memcmp orders timestamps by time, as the replay check in handleInitiation
  // needs.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(label >> (56 - 8 * i));
  // 500000000 becomes 486539264 (29 steps of 16777216). Two times within one step give equal
  // timestamps, and the responder refuses the second as no newer.
  uint32_t ns = uint32_t(nsec) & ~kWhitened;
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(ns >> (24 - 8 * i));
}

}  // namespace wg
