// What a backend call costs when every attempt opens its own TLS connection, and how fast the
// preferences file takes a burst of writes.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "appcore/api_client.h"
#include "appcore/file_preferences_store.h"
#include "qt_wait.h"

#ifdef QUARLO_DEVBACKEND
#include "devbackend_process.h"

static void BM_ApiClientGetFreshConnection(benchmark::State& state) {
  quarlo::app::test::DevBackendProcess backend;
  if (!backend.running()) {
    state.SkipWithError("devbackend did not start");
    return;
  }
  quarlo::app::ApiSettings settings;
  settings.primaryHost = backend.host();
  settings.extraTrusted = {backend.certificate()};
  const quarlo::app::ApiClient client("", settings);
  for (auto _ : state) {
    // A blocking event loop, as the app's, so thread hand-overs are not rounded up by polling.
    QEventLoop loop;
    bool ok = false;
    client.get("/vb/login/pow", nullptr, [&](quarlo::app::ApiResult r) {
      ok = r.ok();
      loop.quit();
    });
    loop.exec();
    if (!ok) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_ApiClientGetFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

static void BM_PreferencesBurstOf100Writes(benchmark::State& state) {
  QTemporaryDir dir;
  quarlo::app::FilePreferencesStore prefs(dir.path() + "/preferences.json");
  if (prefs.open()) {
    state.SkipWithError("cannot open preferences");
    return;
  }
  for (auto _ : state) {
    QEventLoop loop;
    int done = 0;
    for (int i = 0; i < 100; ++i) {
      prefs.setValue("dayBytes", QVariant::fromValue<qlonglong>(i), [&](quarlo::Error) {
        if (++done == 100) loop.quit();
      });
    }
    loop.exec();
  }
}
BENCHMARK(BM_PreferencesBurstOf100Writes)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  QTemporaryDir home;
  setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit().constData(), 1);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
