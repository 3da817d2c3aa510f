// ML-KEM-768 after FIPS 203: K-PKE over the ring Z_q[X]/(X^256+1) with q = 3329, k = 3,
// eta1 = eta2 = 2, du = 10, dv = 4, and the Fujisaki-Okamoto wrapper with implicit rejection.
#include "crypto/mlkem.h"

#include <array>
#include <cstring>

namespace proxy::crypto::mlkem768 {
namespace {

constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr size_t kPkeSecret = kPolyBytes * kK;

using Poly = std::array<uint16_t, 256>;
using Vec = std::array<Poly, kK>;

// x mod q for any 32-bit x without a division or a branch: the Barrett estimate of the
// quotient is exact or one short, and the one-short case is corrected by a mask.
uint16_t reduce(uint32_t x) {
  const uint32_t quot = uint32_t((uint64_t(x) * 1290167u) >> 32);  // floor(2^32 / q)
  int32_t r = int32_t(x - quot * kQ) - int32_t(kQ);
  r += (r >> 31) & int32_t(kQ);
  return uint16_t(r);
}

// floor(y / q) for y below 2^23, the same way.
uint32_t divq(uint32_t y) {
  uint32_t quot = uint32_t((uint64_t(y) * 1290167u) >> 32);
  const uint32_t r = y - quot * kQ;
  quot += uint32_t(int32_t(kQ - 1) - int32_t(r)) >> 31;
  return quot;
}

uint16_t mulq(uint32_t a, uint32_t b) { return reduce(a * b); }

struct Zetas {
  std::array<uint16_t, 128> ntt{};    // 17^BitRev7(i)
  std::array<uint16_t, 128> gamma{};  // 17^(2 BitRev7(i) + 1)
  Zetas() {
    auto power = [](uint32_t e) {
      uint32_t r = 1;
      for (uint32_t i = 0; i < e; ++i) r = r * 17 % kQ;
      return uint16_t(r);
    };
    for (uint32_t i = 0; i < 128; ++i) {
      uint32_t rev = 0;
      for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
      ntt[i] = power(rev);
      gamma[i] = power(2 * rev + 1);
    }
  }
};

const Zetas& zetas() {
  static const Zetas z;
  return z;
}

void ntt(Poly& f) {
  const auto& z = zetas().ntt;
  size_t i = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < 256; start += 2 * len) {
      const uint16_t zeta = z[i++];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = mulq(zeta, f[j + len]);
        f[j + len] = reduce(f[j] + kQ - t);
        f[j] = reduce(f[j] + t);
      }
    }
  }
}

void invNtt(Poly& f) {
  const auto& z = zetas().ntt;
  size_t i = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < 256; start += 2 * len) {
      const uint16_t zeta = z[i--];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = reduce(t + f[j + len]);
        f[j + len] = mulq(zeta, f[j + len] + kQ - t);
      }
    }
  }
  for (auto& c : f) c = mulq(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain (pairs of degree-one products).
void mulAdd(Poly& acc, const Poly& f, const Poly& g) {
  const auto& gamma = zetas().gamma;
  for (size_t i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const uint16_t c0 = reduce(mulq(a0, b0) + uint32_t(mulq(mulq(a1, b1), gamma[i])));
    const uint16_t c1 = reduce(mulq(a0, b1) + uint32_t(mulq(a1, b0)));
    acc[2 * i] = reduce(acc[2 * i] + c0);
    acc[2 * i + 1] = reduce(acc[2 * i + 1] + c1);
  }
}

void add(Poly& f, const Poly& g) {
  for (size_t i = 0; i < 256; ++i) f[i] = reduce(f[i] + g[i]);
}

// Little-endian bit packing of d-bit coefficients.
void encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (uint16_t c : f) {
    acc |= uint32_t(c) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  const uint32_t mask = (1u << d) - 1;
  for (auto& c : f) {
    while (bits < d) {
      acc |= uint32_t(in[o++]) << bits;
      bits += 8;
    }
    c = uint16_t(acc & mask);
    acc >>= d;
    bits -= d;
    if (d == 12) c = reduce(c);
  }
}

void compress(Poly& f, int d) {
  const uint32_t mask = (1u << d) - 1;
  for (auto& c : f) c = uint16_t(divq((uint32_t(c) << d) + kQ / 2) & mask);
}

void decompress(Poly& f, int d) {
  for (auto& c : f) c = uint16_t((uint32_t(c) * kQ + (1u << (d - 1))) >> d);
}

// Uniform sampling of an NTT-domain polynomial from rho || j || i. The XOF output is public,
// so rejection may branch on it; more output is asked for in the rare case the first is short.
void sampleNtt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& f) {
  uint8_t input[34];
  std::memcpy(input, rho, 32);
  input[32] = j;
  input[33] = i;
  for (size_t len = 168 * 4;; len *= 2) {
    const Bytes xof = shake128(View(input, sizeof input), len);
    size_t n = 0;
    for (size_t p = 0; p + 3 <= xof.size() && n < 256; p += 3) {
      const uint16_t d1 = uint16_t(xof[p] | (xof[p + 1] & 0x0F) << 8);
      const uint16_t d2 = uint16_t(xof[p + 1] >> 4 | xof[p + 2] << 4);
      if (d1 < kQ) f[n++] = d1;
      if (d2 < kQ && n < 256) f[n++] = d2;
    }
    if (n == 256) return;
  }
}

// The centered binomial distribution with eta = 2 over PRF(s, b) = SHAKE256(s || b, 128).
void sampleCbd(const uint8_t* s, uint8_t b, Poly& f) {
  uint8_t input[33];
  std::memcpy(input, s, 32);
  input[32] = b;
  Bytes buf = shake256(View(input, sizeof input), 128);
  for (size_t i = 0; i < 128; ++i) {
    const uint8_t v = buf[i];
    for (int half = 0; half < 2; ++half) {
      const uint8_t n = uint8_t(v >> (4 * half));
      const uint32_t x = (n & 1) + (n >> 1 & 1);
      const uint32_t y = (n >> 2 & 1) + (n >> 3 & 1);
      f[2 * i + size_t(half)] = reduce(x + kQ - y);
    }
  }
  wipe(buf);
  wipe(std::span<uint8_t>(input));
}

using Matrix = std::array<Vec, kK>;  // a[i][j] = SampleNTT(rho || j || i)

void expandMatrix(const uint8_t* rho, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sampleNtt(rho, uint8_t(j), uint8_t(i), a[size_t(i)][size_t(j)]);
}

template <class T>
void wipeObject(T& t) {
  wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&t), sizeof t));
}

// K-PKE.Encrypt into out (kCiphertext bytes).
void pkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* out) {
  Vec t, y, e1, u;
  Poly e2, v{}, mu;
  Matrix a;
  for (int i = 0; i < kK; ++i) decode(ek + kPolyBytes * size_t(i), 12, t[size_t(i)]);
  expandMatrix(ek + kPkeSecret, a);
  uint8_t n = 0;
  for (auto& p : y) sampleCbd(r, n++, p);
  for (auto& p : e1) sampleCbd(r, n++, p);
  sampleCbd(r, n++, e2);
  for (auto& p : y) ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    u[i].fill(0);
    for (size_t j = 0; j < kK; ++j) mulAdd(u[i], a[j][i], y[j]);
    invNtt(u[i]);
    add(u[i], e1[i]);
  }
  for (size_t j = 0; j < kK; ++j) mulAdd(v, t[j], y[j]);
  invNtt(v);
  add(v, e2);
  for (size_t i = 0; i < 256; ++i) mu[i] = uint16_t(((m[i / 8] >> (i % 8)) & 1) * ((kQ + 1) / 2));
  add(v, mu);
  for (size_t i = 0; i < kK; ++i) {
    compress(u[i], kDu);
    encode(u[i], kDu, out + 320 * i);
  }
  compress(v, kDv);
  encode(v, kDv, out + 320 * kK);
  wipeObject(y);
  wipeObject(e1);
  wipeObject(e2);
  wipeObject(mu);
  wipeObject(v);
  wipeObject(u);
}

void pkeDecrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t* m) {
  Vec s, u;
  Poly v, w{};
  for (size_t i = 0; i < kK; ++i) {
    decode(c + 320 * i, kDu, u[i]);
    decompress(u[i], kDu);
    ntt(u[i]);
    decode(dk_pke + kPolyBytes * i, 12, s[i]);
    mulAdd(w, s[i], u[i]);
  }
  invNtt(w);
  decode(c + 320 * kK, kDv, v);
  decompress(v, kDv);
  for (size_t i = 0; i < 256; ++i) v[i] = reduce(v[i] + kQ - w[i]);
  compress(v, 1);
  std::memset(m, 0, kMessage);
  for (size_t i = 0; i < 256; ++i) m[i / 8] |= uint8_t(v[i] << (i % 8));
  wipeObject(s);
  wipeObject(v);
  wipeObject(w);
}

Bytes concat(View a, View b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

KeyPair keyFromSeed(View seed) {
  KeyPair kp;
  if (seed.size() != kSeed) return kp;
  const uint8_t* d = seed.data();
  const uint8_t* z = seed.data() + 32;
  uint8_t gin[33];
  std::memcpy(gin, d, 32);
  gin[32] = kK;
  Bytes g = sha3_512(View(gin, sizeof gin));
  const uint8_t* rho = g.data();
  const uint8_t* sigma = g.data() + 32;

  Matrix a;
  expandMatrix(rho, a);
  Vec s, e, t;
  uint8_t n = 0;
  for (auto& p : s) sampleCbd(sigma, n++, p);
  for (auto& p : e) sampleCbd(sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  kp.encaps.resize(kEncapsKey);
  kp.decaps.resize(kDecapsKey);
  for (size_t i = 0; i < kK; ++i) {
    t[i] = e[i];
    for (size_t j = 0; j < kK; ++j) mulAdd(t[i], a[i][j], s[j]);
    encode(t[i], 12, kp.encaps.data() + kPolyBytes * i);
    encode(s[i], 12, kp.decaps.data() + kPolyBytes * i);
  }
  std::memcpy(kp.encaps.data() + kPkeSecret, rho, 32);
  // dk = dk_pke || ek || H(ek) || z
  uint8_t* p = kp.decaps.data() + kPkeSecret;
  std::memcpy(p, kp.encaps.data(), kEncapsKey);
  const Bytes h = sha3_256(kp.encaps);
  std::memcpy(p + kEncapsKey, h.data(), 32);
  std::memcpy(p + kEncapsKey + 32, z, 32);
  wipeObject(s);
  wipeObject(e);
  wipe(g);
  wipe(std::span<uint8_t>(gin));
  return kp;
}

KeyPair generate() {
  Bytes seed(kSeed);
  randomBytes(seed);
  KeyPair kp = keyFromSeed(seed);
  wipe(seed);
  return kp;
}

Encapsulated encapsulate(View ek, View m) {
  Encapsulated out;
  if (ek.size() != kEncapsKey || m.size() != kMessage) return out;
  // The modulus check: every 12-bit coefficient of t must already be below q.
  for (size_t i = 0; i < kPkeSecret; i += 3) {
    const uint16_t c0 = uint16_t(ek[i] | (ek[i + 1] & 0x0F) << 8);
    const uint16_t c1 = uint16_t(ek[i + 1] >> 4 | ek[i + 2] << 4);
    if (c0 >= kQ || c1 >= kQ) return out;
  }
  Bytes g = sha3_512(concat(m, sha3_256(ek)));  // K || r
  out.ciphertext.resize(kCiphertext);
  pkeEncrypt(ek.data(), m.data(), g.data() + 32, out.ciphertext.data());
  out.secret.assign(g.begin(), g.begin() + 32);
  wipe(g);
  return out;
}

Encapsulated encapsulate(View ek) {
  Bytes m(kMessage);
  randomBytes(m);
  Encapsulated out = encapsulate(ek, m);
  wipe(m);
  return out;
}

bool decapsulate(View dk, View c, Bytes& secret) {
  secret.clear();
  if (dk.size() != kDecapsKey || c.size() != kCiphertext) return false;
  const uint8_t* dk_pke = dk.data();
  const View ek = dk.subspan(kPkeSecret, kEncapsKey);
  const View h = dk.subspan(kPkeSecret + kEncapsKey, 32);
  const View z = dk.subspan(kPkeSecret + kEncapsKey + 32, 32);
  if (!equalConstantTime(sha3_256(ek), h)) return false;

  uint8_t m[kMessage];
  pkeDecrypt(dk_pke, c.data(), m);
  Bytes g = sha3_512(concat(View(m, kMessage), h));  // K' || r'
  Bytes reject = shake256(concat(z, c), kSecret);
  Bytes again(kCiphertext);
  pkeEncrypt(ek.data(), m, g.data() + 32, again.data());
  // Select K' or the rejection secret without branching on which it is.
  const uint8_t keep = uint8_t(equalConstantTime(again, c));
  const uint8_t mask = uint8_t(0 - keep);
  secret.resize(kSecret);
  for (size_t i = 0; i < kSecret; ++i) secret[i] = uint8_t((g[i] & mask) | (reject[i] & ~mask));
  wipe(g);
  wipe(reject);
  wipe(again);
  wipe(std::span<uint8_t>(m));
  return true;
}

}  // namespace proxy::crypto::mlkem768
