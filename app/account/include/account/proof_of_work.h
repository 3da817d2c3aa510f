#pragma once
// The e-mail sign-in's puzzle: the smallest j, counting from 0, whose SHA-256 digest of
// "token:j" begins with at least `bits` zero bits. The one place where the app computes hard,
// so the search hashes the constant "token:" once and adds only the counter's digits per
// candidate, and spreads large searches over several threads while still finding the smallest j.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <quarlo/error.h>

namespace quarlo::account {

// A SHA-256 digest has 256 bits; a puzzle asking for more can never be solved.
inline constexpr int kMaxPowBits = 256;

// Zero bits at the start of `digest`, most significant bit of the first byte first.
int leadingZeroBits(const unsigned char* digest, std::size_t size);

struct PowSolution {
  std::uint64_t nonce = 0;
  std::uint64_t hashes = 0;  // candidates hashed, over all threads
};

// Threads a search for `bits` is worth: one for small puzzles (starting threads would cost more
// than they save), every core for large ones.
int searchThreadsFor(int bits);

// The name the search's own threads carry.
inline constexpr const char* kPowThreadName = "quarlo-pow";

// Searches until it finds the answer or `stop` becomes true (then it fails with code
// kPowStopped). `threads` below 1 counts as 1. Bits outside 0..256 fail at once.
inline constexpr int kPowStopped = 1;
inline constexpr int kPowImpossible = 2;
Result<PowSolution> solveProofOfWork(const std::string& token, int bits, const std::atomic<bool>& stop,
                                     int threads = 1);

}  // namespace quarlo::account
