// ML-KEM-768 against an independent implementation (@noble/post-quantum, run under node from
// the build folder), both ways, for many random seeds; and the input checks of FIPS 203.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypto/crypto.h"
#include "crypto/mlkem.h"

namespace {

using namespace proxy::crypto;
namespace kem = proxy::crypto::mlkem768;

std::string hex(View b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes random(size_t n) {
  Bytes b(n);
  randomBytes(b);
  return b;
}

// Runs every command through the reference in one node process; one answer line each.
std::vector<std::vector<std::string>> reference(const std::vector<std::string>& commands) {
  const auto dir = std::filesystem::temp_directory_path() / ("mlkem-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in", out = dir / "out";
  {
    std::ofstream f(in);
    for (const auto& c : commands) f << c << '\n';
  }
  const std::string cmd = std::string(QUARLO_NODE) + " " + QUARLO_MLKEM_REFERENCE + " < " +
                          in.string() + " > " + out.string();
  const int rc = std::system(cmd.c_str());
  std::vector<std::vector<std::string>> lines;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    lines.push_back(w);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd;
  EXPECT_EQ(lines.size(), commands.size());
  lines.resize(commands.size());
  return lines;
}

TEST(MlKem768, AgreesWithTheReferenceBothWays) {
  constexpr int kSeeds = 150;
  struct Case {
    Bytes seed, msg;
    kem::KeyPair ours;
    kem::Encapsulated fixed;   // ours with the given message
    kem::Encapsulated random;  // ours with a message the reference never sees
    Bytes forged;              // a ciphertext with one byte changed
  };
  std::vector<Case> cases(kSeeds);
  std::vector<std::string> cmds;
  for (auto& c : cases) {
    c.seed = random(kem::kSeed);
    c.msg = random(kem::kMessage);
    c.ours = kem::keyFromSeed(c.seed);
    c.fixed = kem::encapsulate(c.ours.encaps, c.msg);
    c.random = kem::encapsulate(c.ours.encaps);
    c.forged = c.random.ciphertext;
    const Bytes where = random(3);
    c.forged[(size_t(where[0]) << 8 | where[1]) % c.forged.size()] ^= uint8_t(where[2] | 1);
    cmds.push_back("keygen " + hex(c.seed));
    cmds.push_back("encaps " + hex(c.ours.encaps) + " " + hex(c.msg));
    cmds.push_back("decaps " + hex(c.random.ciphertext) + " " + hex(c.ours.decaps));
    cmds.push_back("decaps " + hex(c.forged) + " " + hex(c.ours.decaps));
  }
  const auto ref = reference(cmds);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& keygen = ref[4 * i];
    const auto& encaps = ref[4 * i + 1];
    const auto& decaps = ref[4 * i + 2];
    const auto& forged = ref[4 * i + 3];
    ASSERT_EQ(keygen.size(), 2u);
    ASSERT_EQ(encaps.size(), 2u);
    ASSERT_EQ(decaps.size(), 1u);
    ASSERT_EQ(forged.size(), 1u);
    SCOPED_TRACE("seed " + hex(c.seed));
    EXPECT_EQ(hex(c.ours.encaps), keygen[0]);
    EXPECT_EQ(hex(c.ours.decaps), keygen[1]);
    EXPECT_EQ(hex(c.fixed.ciphertext), encaps[0]);
    EXPECT_EQ(hex(c.fixed.secret), encaps[1]);

    // Their key and their ciphertext into our decapsulation.
    Bytes secret;
    ASSERT_TRUE(kem::decapsulate(unhex(keygen[1]), unhex(encaps[0]), secret));
    EXPECT_EQ(hex(secret), encaps[1]);
    // Our random encapsulation into theirs.
    EXPECT_EQ(decaps[0], hex(c.random.secret));

    // A changed ciphertext: both sides give J(z || c'), not the real secret.
    ASSERT_TRUE(kem::decapsulate(c.ours.decaps, c.forged, secret));
    Bytes zc(c.seed.begin() + 32, c.seed.end());
    zc.insert(zc.end(), c.forged.begin(), c.forged.end());
    EXPECT_EQ(hex(secret), hex(shake256(zc, 32)));
    EXPECT_EQ(forged[0], hex(secret));
    EXPECT_NE(hex(secret), hex(c.random.secret));
  }
}

TEST(MlKem768, SizesAndDeterminism) {
  const Bytes seed = random(kem::kSeed);
  const auto a = kem::keyFromSeed(seed), b = kem::keyFromSeed(seed);
  EXPECT_EQ(a.encaps.size(), kem::kEncapsKey);
  EXPECT_EQ(a.decaps.size(), kem::kDecapsKey);
  EXPECT_EQ(a.encaps, b.encaps);
  EXPECT_EQ(a.decaps, b.decaps);
  const auto fresh = kem::generate();
  EXPECT_NE(fresh.encaps, a.encaps);
  const auto e = kem::encapsulate(fresh.encaps);
  EXPECT_EQ(e.ciphertext.size(), kem::kCiphertext);
  Bytes secret;
  ASSERT_TRUE(kem::decapsulate(fresh.decaps, e.ciphertext, secret));
  EXPECT_EQ(secret, e.secret);
  EXPECT_EQ(secret.size(), kem::kSecret);
}

TEST(MlKem768, RefusesMalformedInput) {
  const auto kp = kem::keyFromSeed(random(kem::kSeed));
  const auto e = kem::encapsulate(kp.encaps);
  Bytes secret;
  struct Row {
    const char* what;
    Bytes dk, ct;
  };
  Bytes bad_hash = kp.decaps;
  bad_hash[1152 + 1184] ^= 1;  // H(ek) stored in the key no longer matches ek
  const Row rows[] = {
      {"short ciphertext", kp.decaps, Bytes(e.ciphertext.begin(), e.ciphertext.end() - 1)},
      {"long ciphertext", kp.decaps, [&] { Bytes c = e.ciphertext; c.push_back(0); return c; }()},
      {"short key", Bytes(kp.decaps.begin(), kp.decaps.end() - 1), e.ciphertext},
      {"key hash mismatch", bad_hash, e.ciphertext},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(kem::decapsulate(r.dk, r.ct, secret));
    EXPECT_TRUE(secret.empty());
  }

  // Encapsulation keys: wrong size, and a coefficient of q (0xD01) in the first slot.
  EXPECT_TRUE(kem::encapsulate(Bytes(kp.encaps.begin(), kp.encaps.end() - 1)).ciphertext.empty());
  Bytes over_q = kp.encaps;
  over_q[0] = 0x01;
  over_q[1] = uint8_t((over_q[1] & 0xF0) | 0x0D);
  EXPECT_TRUE(kem::encapsulate(over_q).ciphertext.empty());
  Bytes high = kp.encaps;  // the second coefficient of a triple, 0xFFF
  high[1] |= 0xF0;
  high[2] = 0xFF;
  EXPECT_TRUE(kem::encapsulate(high).ciphertext.empty());
  EXPECT_TRUE(kem::encapsulate(kp.encaps, Bytes(31)).ciphertext.empty());
}

}  // namespace
