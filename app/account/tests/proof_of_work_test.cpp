// The puzzle search: the zero-bit rule, the smallest j from 0, the same answer from one thread
// and from many, the stop, and puzzles no digest can satisfy.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "account/proof_of_work.h"
#include "independent_sha.h"

namespace quarlo::account {
namespace {

using test::firstIndependently;
using test::holdsIndependently;

TEST(ZeroBits, CountsAcrossByteBoundariesAndStopsAtTheFirstOne) {
  struct Case {
    std::vector<unsigned char> digest;
    int bits;
  };
  const Case cases[] = {
      {{0x80, 0x00}, 0},
      {{0x40}, 1},
      {{0x01, 0xFF}, 7},
      {{0x00, 0x80}, 8},
      {{0x00, 0x7F}, 9},
      {{0x00, 0x00, 0x01}, 23},
      {{0x00, 0x00, 0x00}, 24},
      // Zero bits after the first set one do not count.
      {{0x10, 0x00, 0x00}, 3},
      {{0x00, 0x20, 0x00, 0x00}, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leadingZeroBits(c.digest.data(), c.digest.size()), c.bits) << "digest of size " << c.digest.size();
  std::vector<unsigned char> zero(32, 0);
  EXPECT_EQ(leadingZeroBits(zero.data(), zero.size()), 256);
}

TEST(ProofOfWork, BitsZeroAnswersZeroAfterHashingTheFirstCandidateOnly) {
  std::atomic<bool> stop{false};
  const auto r = solveProofOfWork("any-token", 0, stop);
  ASSERT_TRUE(r.ok()) << r.error.text;
  EXPECT_EQ(r.value.nonce, 0u);
  EXPECT_EQ(r.value.hashes, 1u);
}

TEST(ProofOfWork, BitsEightStopsAtTheFirstDigestBeginningWithAZeroByte) {
  std::atomic<bool> stop{false};
  for (const std::string token : {"5f2c9a0e41d7b3c8", "puzzle", "", "a-token-longer-than-one-sha256-block-of-sixty-four-bytes-0123456789"}) {
    const auto r = solveProofOfWork(token, 8, stop);
    ASSERT_TRUE(r.ok()) << r.error.text;
    const std::uint64_t want = firstIndependently(token, 8);
    EXPECT_EQ(r.value.nonce, want) << token;
    // Candidates 0, 1, 2, … up to the answer and not one more.
    EXPECT_EQ(r.value.hashes, want + 1) << token;
  }
}

TEST(ProofOfWork, CounterCarriesIntoANewDigit) {
  // Answers past 9, 99 and 999 need the in-place counter to grow a digit correctly.
  std::atomic<bool> stop{false};
  int checked = 0;
  for (int i = 0; checked < 3 && i < 400; ++i) {
    const std::string token = "carry-" + std::to_string(i);
    const std::uint64_t want = firstIndependently(token, 10);
    if (want < 1000) continue;
    const auto r = solveProofOfWork(token, 10, stop);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.nonce, want) << token;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

TEST(ProofOfWork, ManyThreadsFindTheSameSmallestAnswerAsOne) {
  std::atomic<bool> stop{false};
  for (int i = 0; i < 6; ++i) {
    const std::string token = "parallel-" + std::to_string(i);
    const auto serial = solveProofOfWork(token, 14, stop, 1);
    ASSERT_TRUE(serial.ok());
    EXPECT_TRUE(holdsIndependently(token, serial.value.nonce, 14));
    for (int threads : {2, 4, 7}) {
      const auto parallel = solveProofOfWork(token, 14, stop, threads);
      ASSERT_TRUE(parallel.ok());
      EXPECT_EQ(parallel.value.nonce, serial.value.nonce) << token << " with " << threads << " threads";
    }
  }
}

TEST(ProofOfWork, AStopEndsEveryThread) {
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  // 200 zero bits are out of reach; only the stop can end this.
  const auto r = solveProofOfWork("never", 200, stop, 4);
  stopper.join();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.code, kPowStopped);
}

TEST(ProofOfWork, PuzzlesOutsideTheDigestAreRefusedWithoutHashing) {
  std::atomic<bool> stop{false};
  for (int bits : {-1, 257, 100000}) {
    const auto r = solveProofOfWork("t", bits, stop, 4);
    EXPECT_FALSE(r.ok()) << bits;
    EXPECT_EQ(r.error.code, kPowImpossible) << bits;
  }
}

TEST(ProofOfWork, LargePuzzlesUseEveryCoreSmallOnesOne) {
  EXPECT_EQ(searchThreadsFor(0), 1);
  EXPECT_EQ(searchThreadsFor(15), 1);
  EXPECT_EQ(searchThreadsFor(24), int(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace quarlo::account
