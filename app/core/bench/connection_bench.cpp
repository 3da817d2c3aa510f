// What the 1-second poll costs the app: one status query through a worker thread and back to
// the UI thread's queue, and the reading of the status text; plus the port rewrite of a bring-up.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "appcore/connection_controller.h"
#include "appcore/file_preferences_store.h"
#include "appcore/tunnel_request.h"

namespace quarlo::app {
namespace {

// Measures a status query through the controller, the parsing of a status text and the rewriting
// of a port, each as its own benchmark. The generated status text serves two of them: the bridge
// returns it for one peer, and the parser gets it for one and for four. Setup stays outside the
// timed loops, and the round trip needs the application object from main, because its answer
// arrives through the event queue.
std::string statusText(int peers) {
  std::string t;
  for (int i = 0; i < peers; ++i) {
    t += "public_key=" + std::string(64, 'a' + i) + "\nendpoint=198.51.100." + std::to_string(i + 1) +
         ":51820\nlast_handshake_time_sec=1799999990\nlast_handshake_time_nsec=5\nrx_bytes=123456789\n"
         "tx_bytes=98765432\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  }
  return t;
}

// Answers at once, so only the app's own cost is measured.
class InstantBridge final : public Bridge {
 public:
  quarlo::Result<int32_t> on(const std::string&, const std::string&, const std::string&) override { return 0; }
  quarlo::Error off() override { return {}; }
  quarlo::Result<std::string> get() override { return text; }
  quarlo::Result<int32_t> update() override { return 0; }
  quarlo::Result<std::string> updState() override { return std::string(); }
  quarlo::Result<std::string> error() override { return std::string(); }
  // Built once with the bridge, so a query pays for a copy of the text and not for its assembly.
  std::string text = statusText(1);
};

class NoSecrets final : public SecureStore {
 public:
  // Calls back before returning, with no value stored, so loading the store never waits for a real
  // keychain.
  void read(const QString&, ReadDone done) override { done(std::optional<QString>()); }
  void write(const QString&, const QString&, Done done) override { done({}); }
  void remove(const QString&, Done done) override { done({}); }
};

void BM_StatusQueryRoundTrip(benchmark::State& state) {
  QTemporaryDir dir;
  NoSecrets secure;
  FilePreferencesStore prefs(dir.path() + "/p.json");
  LocalStore store(secure, prefs);
  bool loaded = false;
  store.load([&](quarlo::Error) { loaded = true; });
  while (!loaded) QCoreApplication::processEvents();
  ConnectionController controller(std::make_shared<InstantBridge>(), store);
  for (auto _ : state) {
    bool answered = false;
    // The callback writes to a local of this pass, which is valid because the loop below does not
    // leave the pass until the answer is in. That loop sleeps until events arrive instead of
    // spinning.
    controller.getStatus([&](quarlo::Result<StatusRecord> r) {
      benchmark::DoNotOptimize(r.value.rx);
      answered = true;
    });
    while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}
BENCHMARK(BM_StatusQueryRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ReadStatus(benchmark::State& state) {
  const std::string text = statusText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reset in each pass so that none starts from what the one before left behind.
    qint64 upSince = 0;
    // The fixed current time is ten seconds after the handshake in the text, which keeps the
    // result independent of the real clock.
    StatusRecord r = readStatus(text, "", 1'800'000'000, upSince);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadStatus)->Arg(1)->Arg(4);

void BM_RewriteEndpointPort(benchmark::State& state) {
  const QString conf = QStringLiteral(
      "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\nAddress = 10.8.0.2/32\n"
      "DNS = 10.8.0.1\nMTU = 1280\nJc = 4\nJmin = 40\nJmax = 70\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n[Peer]\n"
      "PublicKey = cGVlciBrZXkgcGVlciBrZXkgcGVlciBrZXkgcGVlcms=\nEndpoint = 203.0.113.5:51820\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n");
  // The input stays unchanged, so each pass starts again from port 51820.
  for (auto _ : state) benchmark::DoNotOptimize(rewriteEndpointPort(conf, QStringLiteral("443")));
}
BENCHMARK(BM_RewriteEndpointPort);

}  // namespace
}  // namespace quarlo::app

int main(int argc, char** argv) {
  // Has to exist before the benchmarks run, since they process events on this thread.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
