// Hashes a second of the sign-in's proof-of-work search, on one thread and on every core,
// beside `openssl speed -bytes 64 sha256` run in the same process run (the machine's load is
// then the same for both), and the ratio per thread.
//   account_pow_bench                                   all figures
//   account_pow_bench --openssl_seconds=5               a longer reference measurement
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "account/proof_of_work.h"

namespace {

using namespace quarlo::account;

int opensslSeconds = 3;

// 20 bits: about a million candidates a search, long enough that starting threads is noise.
constexpr int kBits = 20;

void BM_PowSearch(benchmark::State& state) {
  const int threads = int(state.range(0));
  std::atomic<bool> stop{false};
  std::uint64_t hashes = 0;
  int round = 0;
  for (auto _ : state) {
    // A new token each time, so every search has its own answer and its own length.
    const auto r = solveProofOfWork("bench-" + std::to_string(round++), kBits, stop, threads);
    if (!r.ok()) {
      state.SkipWithError(r.error.text.c_str());
      return;
    }
    hashes += r.value.hashes;
  }
  state.counters["hashes_per_s"] = benchmark::Counter(double(hashes), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}
// Four threads too: on a shared machine all cores are rarely free, four usually are.
BENCHMARK(BM_PowSearch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PowSearch)
    ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// OpenSSL's own single-thread SHA-256 rate on 64-byte messages, in hashes a second.
double opensslHashesPerSecond() {
  const std::string cmd = "openssl speed -bytes 64 -seconds " + std::to_string(opensslSeconds) + " sha256 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double kbPerSecond = 0;
  while (std::fgets(line, sizeof line, p)) {
    // The result line: "sha256   316889.98k"
    if (std::strncmp(line, "sha256", 6) == 0) {
      const char* number = line + 6;
      while (*number == ' ' || *number == '\t') ++number;
      kbPerSecond = std::atof(number);
    }
  }
  pclose(p);
  return kbPerSecond * 1000.0 / 64.0;
}

// Console output as usual, and each search's rate kept for the comparison at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto rate = run.counters.find("hashes_per_s");
      const auto threads = run.counters.find("threads");
      if (rate != run.counters.end() && threads != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates[int(threads->second.value)] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<int, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--openssl_seconds=", 18) == 0) opensslSeconds = std::max(1, std::atoi(argv[i] + 18));
  benchmark::Initialize(&argc, argv);
  const double before = opensslHashesPerSecond();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double after = opensslHashesPerSecond();
  const double openssl = (before + after) / 2;
  std::printf("\nopenssl speed -bytes 64 sha256: %.2f M hashes/s (before %.2f, after the searches %.2f)\n",
              openssl / 1e6, before / 1e6, after / 1e6);
  if (openssl <= 0) {
    std::printf("openssl speed gave no figure\n");
    return 1;
  }
  for (const auto& [threads, rate] : reporter.rates)
    std::printf("search, %2d thread%s: %.2f M hashes/s, %.2f M per thread = %.0f %% of openssl per thread\n", threads,
                threads == 1 ? " " : "s", rate / 1e6, rate / threads / 1e6, 100.0 * rate / threads / openssl);
  benchmark::Shutdown();
  return 0;
}
