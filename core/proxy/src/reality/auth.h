#pragma once
// REALITY's client authentication: the ClientHello's session ID carries, sealed under a key
// from an X25519 exchange with the server's long-term key, the client's version, the time and
// the short ID; and the server proves it knows that key through its certificate.
#include <array>
#include <vector>

#include "crypto/crypto.h"
#include "tls13/client.h"

namespace proxy::reality {

using crypto::Bytes;
using crypto::View;

// The version the session ID names: servers refuse clients below the one that introduced this
// ClientHello, so it stays coupled to the fingerprint.
constexpr std::array<uint8_t, 3> kClientVersion = {26, 7, 28};

// The 16 bytes sealed into the session ID.
Bytes sessionPlaintext(std::array<uint8_t, 3> version, uint32_t unix_time, View short_id);

// Seals the session ID into `message`, a finished ClientHello handshake message whose session
// ID is still all zeros: auth_key = HKDF-SHA256(X25519(client_priv, server_pub), random[0:20],
// "REALITY"), then AES-256-GCM under it with nonce random[20:32] and the whole message as
// associated data. false (message untouched) when the exchange gives no secret.
bool sealSessionId(Bytes& message, View client_priv, View server_pub, View plaintext, Bytes& auth_key);

// The leaf's raw Ed25519 key and its signatureValue, when the leaf is an Ed25519
// certificate; read with a minimal DER walk, since the server's certificate is deliberately
// not a valid one.
bool ed25519Parts(View der, Bytes& raw_public, Bytes& signature);

// The certificate verdict: `authenticated` when the leaf is Ed25519 and its signature field
// is HMAC-SHA512(auth_key, its key); otherwise a real certificate, `trusted` when it validates
// to the roots with host, else `rejected`.
tls13::CertVerdict checkCertificate(const std::vector<Bytes>& chain, View auth_key, const std::string& roots_pem,
                                    const std::string& host);

}  // namespace proxy::reality
