#pragma once
// The few cryptographic pieces the stand-in needs, on OpenSSL.
#include <cstdint>
#include <string>

#include <quarlo/error.h>

namespace devbackend {

std::string randomHex(size_t bytes);
// Letters and digits people can type: an invitation code or an e-mail code.
std::string randomCode(size_t length, const std::string& alphabet);
std::string sha256(const std::string& data);  // raw 32 bytes
std::string base64(const std::string& raw);
// Leading zero bits of a digest, most significant bit of the first byte first.
int leadingZeroBits(const std::string& digest);
// True when SHA-256(token + ":" + nonce) starts with at least `bits` zero bits and the nonce
// is a plain decimal number (no sign, no leading zeros).
bool proofOfWorkHolds(const std::string& token, const std::string& nonce, int bits);

struct KeyPair {
  std::string privateKey;  // base64 of 32 bytes
  std::string publicKey;
};
quarlo::Result<KeyPair> newX25519();
// The public key of a base64 private key; empty when the text is not a key.
std::string x25519Public(const std::string& privateBase64);

}  // namespace devbackend
