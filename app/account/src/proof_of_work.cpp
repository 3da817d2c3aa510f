#include "account/proof_of_work.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "thread_name.h"

namespace quarlo::account {
namespace {

// Candidates a thread takes at a time: large enough that claiming is rare, small enough that
// a found answer or a stop ends every thread within a fraction of a millisecond.
constexpr std::uint64_t kChunk = 4096;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The counter as decimal digits, counted up in place: formatting every candidate anew would
// cost half as much again as its hash.
class DecimalCounter {
 public:
  explicit DecimalCounter(std::uint64_t start) {
    std::array<char, 20> reversed{};
    int n = 0;
    do {
      reversed[n++] = char('0' + start % 10);
      start /= 10;
    } while (start);
    for (int i = 0; i < n; ++i) digits_[i] = reversed[n - 1 - i];
    size_ = n;
  }
  const char* data() const { return digits_.data(); }
  std::size_t size() const { return size_; }
  void increment() {
    int i = int(size_) - 1;
    while (i >= 0 && digits_[i] == '9') digits_[i--] = '0';
    if (i >= 0) {
      ++digits_[i];
      return;
    }
    // 99…9 became 00…0: one more digit in front.
    std::move_backward(digits_.begin(), digits_.begin() + size_, digits_.begin() + size_ + 1);
    digits_[0] = '1';
    ++size_;
  }

 private:
  std::array<char, 21> digits_{};
  std::size_t size_ = 0;
};

struct Search {
  const EVP_MD_CTX* prefix = nullptr;  // "token:" already hashed
  int bits = 0;
  const std::atomic<bool>& stop;
  std::atomic<std::uint64_t> nextChunk{0};
  std::atomic<std::uint64_t> best{kNone};
  std::atomic<std::uint64_t> hashes{0};
  std::atomic<bool> failed{false};
};

// Claims chunks in increasing order until the next one starts at or past the best answer
// found so far. Every candidate below the final answer lies in a claimed chunk that was
// scanned in order up to that answer, so the answer is the smallest j.
void work(Search& s) {
  // Each thread copies from a prefix of its own: reading the shared one on every candidate
  // halved the rate of two threads (its memory sits beside what other threads write).
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  MdCtx prefix(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !prefix || EVP_MD_CTX_copy_ex(prefix.get(), s.prefix) != 1) {
    s.failed = true;
    return;
  }
  std::uint64_t hashed = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  while (!s.stop.load(std::memory_order_relaxed) && !s.failed.load(std::memory_order_relaxed)) {
    const std::uint64_t start = s.nextChunk.fetch_add(kChunk, std::memory_order_relaxed);
    const std::uint64_t end = std::min(start + kChunk, s.best.load(std::memory_order_relaxed));
    if (start >= end) break;
    DecimalCounter j(start);
    for (std::uint64_t n = start; n < end; ++n, j.increment()) {
      if (EVP_MD_CTX_copy_ex(ctx.get(), prefix.get()) != 1 || EVP_DigestUpdate(ctx.get(), j.data(), j.size()) != 1 ||
          EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        s.failed = true;
        break;
      }
      ++hashed;
      if (leadingZeroBits(digest, length) >= s.bits) {
        std::uint64_t seen = s.best.load();
        while (n < seen && !s.best.compare_exchange_weak(seen, n)) {
        }
        break;
      }
    }
  }
  s.hashes.fetch_add(hashed);
}

}  // namespace

int leadingZeroBits(const unsigned char* digest, std::size_t size) {
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = digest[i];
    if (b == 0) {
      bits += 8;
      continue;
    }
    for (unsigned mask = 0x80; !(b & mask); mask >>= 1) ++bits;
    break;
  }
  return bits;
}

int searchThreadsFor(int bits) {
  // Below 2^16 expected candidates the whole search takes a few milliseconds on one core.
  if (bits < 16) return 1;
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

Result<PowSolution> solveProofOfWork(const std::string& token, int bits, const std::atomic<bool>& stop, int threads) {
  if (bits < 0 || bits > kMaxPowBits) return Error("puzzle asks for " + std::to_string(bits) + " bits", kPowImpossible);
  MdCtx prefix(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string head = token + ":";
  if (!prefix || EVP_DigestInit_ex2(prefix.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(prefix.get(), head.data(), head.size()) != 1) {
    return Error("SHA-256 unavailable");
  }
  Search s{prefix.get(), bits, stop};
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&s] {
        nameThisThread(kPowThreadName);
        work(s);
      });
    } catch (const std::exception&) {
      break;  // fewer threads still find the same answer
    }
  }
  work(s);
  for (auto& t : helpers) t.join();

  if (s.failed) return Error("SHA-256 failed");
  // A stop may have cut threads short below an answer another one found: that answer need
  // not be the smallest.
  const std::uint64_t best = s.best.load();
  if (best == kNone || stop.load()) return Error("stopped", kPowStopped);
  return PowSolution{best, s.hashes.load()};
}

}  // namespace quarlo::account
