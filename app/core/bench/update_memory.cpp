// Resident memory of the app while its updater downloads a large installer itself: the idle
// figure before the download and the peak during it, for a server that serves 4 MiB ranges and
// for one that ignores Range and sends the whole file at once.
// usage: app_core_update_memory [SIZE_MB]   (200 when not given)
#include <cstdio>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "appcore/app_updater.h"
#include "devbackend_process.h"
#include "appcore/file_preferences_store.h"
#include "fake_secure_store.h"
#include "qt_wait.h"

namespace {

using namespace quarlo::app;

// A bridge to a service that does not take updates, so the app path runs.
class NoServiceUpdates final : public Bridge {
 public:
  quarlo::Result<int32_t> on(const std::string&, const std::string&, const std::string&) override { return -1; }
  quarlo::Error off() override { return {}; }
  quarlo::Result<std::string> get() override { return std::string(); }
  quarlo::Result<int32_t> update() override { return 1; }
  quarlo::Result<std::string> updState() override { return std::string(); }
  quarlo::Result<std::string> error() override { return std::string(); }
};

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string name;
  long value = 0;
  while (in >> name) {
    if (name == std::string(field) + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const long sizeMb = argc > 1 ? std::atol(argv[1]) : 200;
  QTemporaryDir tmp;
  qputenv("TMPDIR", tmp.path().toLocal8Bit());
  test::DevBackendProcess backend({"--release", "1.1.25:1003"});
  if (!backend.running()) {
    std::fprintf(stderr, "devbackend did not start\n");
    return 1;
  }
  backend.control("/dev/release", Json{{"installer_size", sizeMb * 1024 * 1024}});
  test::FakeSecureStore secure;
  FilePreferencesStore preferences(tmp.path() + "/preferences.json");
  LocalStore store(secure, preferences);
  bool loaded = false;
  store.load([&](quarlo::Error) { loaded = true; });
  test::waitFor([&] { return loaded; });

  for (const char* range : {"honour", "ignore"}) {
    backend.control("/dev/installer", Json{{"range", range}});
    bool ran = false;
    AppUpdaterSettings s;
    s.host = backend.host();
    s.extraTrusted = {backend.certificate()};
    s.download.extraTrusted = s.extraTrusted;
    s.startInstaller = [&](const QString& path) {
      ran = true;
      QFile::remove(path);
      return quarlo::Error();
    };
    s.quit = [](int) {};
    AppUpdater updater(std::make_shared<NoServiceUpdates>(), store, s);
    bool checked = false;
    QObject::connect(&updater, &AppUpdater::checked, [&] { checked = true; });
    updater.check();
    test::waitFor([&] { return checked; });
    if (!updater.offered()) {
      std::fprintf(stderr, "no offer\n");
      return 1;
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long idle = statusKiB("VmRSS");
    QElapsedTimer clock;
    clock.start();
    updater.installOffered();
    test::waitFor([&] { return ran || (updater.error() && !updater.busy()); }, 600000);
    const long peak = statusKiB("VmHWM");
    std::printf("Range %s: %ld MiB in %.1f s, %s; resident memory idle %ld KiB, peak %ld KiB, peak above idle %ld KiB\n",
                range, sizeMb, clock.elapsed() / 1000.0, ran ? "installer started" : updater.body().toUtf8().constData(),
                idle, peak, peak - idle);
  }
  return 0;
}
