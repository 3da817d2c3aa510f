// SHA-256 on CNG against the FIPS 180-2 examples, fed in pieces as a download feeds it.
#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"

namespace {

std::string digestInPieces(const std::string& data, size_t piece) {
  platform::Sha256 d;
  for (size_t off = 0; off < data.size(); off += piece) d.update(std::string_view(data).substr(off, piece));
  return d.hexDigest();
}

TEST(Sha256, FipsExamplesWholeAndInPieces) {
  struct Case {
    std::string data;
    const char* digest;
  };
  for (const Case& c :
       {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}}) {
    SCOPED_TRACE(c.data.substr(0, 20));
    for (size_t piece : {size_t(1) << 30, size_t(7), size_t(64)}) {
      if (c.data.size() > 100000 && piece == 7) continue;  // a million calls say nothing more
      EXPECT_EQ(digestInPieces(c.data, piece), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(Sha256, TheDigestEndsIt) {
  platform::Sha256 d;
  d.update("abc");
  EXPECT_EQ(d.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.hexDigest(), "") << "a second digest of an ended one";
  d.update("more");
  EXPECT_EQ(d.hexDigest(), "");
}

}  // namespace
