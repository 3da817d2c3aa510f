#pragma once
// A small deterministic generator (SplitMix64). The painters need the same sequence for a
// given seed on every platform and standard library, which <random>'s distributions do not
// promise.
#include <cstdint>

namespace quarlo::look {

class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1) with 53 random bits.
  double nextUnit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Uniform integer in [lo, hi], both inclusive; the range is tiny, so the modulo bias of a
  // 64-bit draw is far below anything visible.
  int nextInt(int lo, int hi) {
    const auto span = static_cast<std::uint64_t>(hi - lo + 1);
    return lo + static_cast<int>(next() % span);
  }

  bool nextBool() { return (next() >> 63) != 0; }

 private:
  std::uint64_t state_;
};

}  // namespace quarlo::look
