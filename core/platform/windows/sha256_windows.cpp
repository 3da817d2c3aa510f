// SHA-256 through the system's CNG.
#include <windows.h>

#include <bcrypt.h>

#include <vector>

#include "platform/sha256.h"

namespace platform {
namespace {

// Opened once for the process; CNG's providers are safe to share between threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? h : nullptr;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash's working memory, which CNG leaves to the caller
  // A digest that could not start gives an empty text, which matches no expected value.
  bool ok = false;
  State() {
    BCRYPT_ALG_HANDLE alg = sha256Provider();
    DWORD size = 0, got = 0;
    if (!alg || BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0))
      return;
    object.resize(size);
    ok = BCryptCreateHash(alg, &hash, object.data(), size, nullptr, 0, 0) == 0;
  }
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // CNG takes at most 4 GiB a call.
  while (state_->ok && !bytes.empty()) {
    const ULONG n = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size());
    state_->ok = BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0) == 0;
    bytes.remove_prefix(n);
  }
}

std::string Sha256::hexDigest() {
  UCHAR digest[32];
  if (!state_->ok || BCryptFinishHash(state_->hash, digest, sizeof digest, 0) != 0) return {};
  state_->ok = false;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (UCHAR b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace platform
