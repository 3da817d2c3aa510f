// An older service that does not know "update": the real libkiv.so, found by its name, asks a
// channel served here the way such a service answers, returns 1, and the app downloads and
// starts the installer itself.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "appcore/app_updater.h"
#include "appcore/kiv_library.h"
#include "devbackend_process.h"
#include "ipc/ipc.h"
#include "loaded_store.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

using test::waitFor;

// A service of an earlier release: it answers "status" and nothing of the updater.
class OlderService {
 public:
  // Listen takes no path, so the environment must name the socket before it is called. When
  // listening fails, the object stays without a listener or a thread, and running() returns false.
  explicit OlderService(const std::string& path) {
    ::setenv("QUARLO_PIPE", path.c_str(), 1);
    auto listening = ipc::Listen();
    if (!listening.ok()) return;
    listener_ = std::move(listening.value);
    thread_ = std::thread([this] {
      const ipc::Handler handler = [this](ipc::Req req) {
        ipc::Resp resp;
        // Counted before the error answer, on the serving thread, while the test reads the count
        // from its own thread, hence the atomic.
        if (req.cmd == "update") ++updates_;
        if (req.cmd != "status") resp.error = "неизвестная команда";
        return resp;
      };
      // Connections are served one after another. A failed accept ends the thread, which is what
      // closing the listener in the destructor relies on.
      for (;;) {
        auto conn = listener_->accept();
        if (!conn.ok()) return;
        ipc::Serve(*conn.value, handler);
      }
    });
  }
  // The listener closes before the join: otherwise the thread would stay in accept and the join
  // would not return. After a failed start there is nothing to close or join.
  ~OlderService() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
    ::unsetenv("QUARLO_PIPE");
  }
  bool running() const { return listener_ != nullptr; }
  int updates() const { return updates_; }

 private:
  std::unique_ptr<ipc::Listener> listener_;
  std::thread thread_;
  std::atomic<int> updates_{0};
};

TEST(AppUpdaterWithTheBridge, AnOlderServiceMakesTheAppDownloadAndStartTheInstaller) {
  test::DevBackendProcess backend({"--release", "1.1.25:1003"});
  ASSERT_TRUE(backend.running());
  QTemporaryDir dir;
  qputenv("TMPDIR", dir.path().toLocal8Bit());
  OlderService service((dir.path() + "/q.sock").toStdString());
  ASSERT_TRUE(service.running());
  test::LoadedStore store;

  std::vector<QString> started;
  std::optional<int> quit;
  AppUpdaterSettings s;
  s.host = backend.host();
  s.extraTrusted = {backend.certificate()};
  s.download.extraTrusted = s.extraTrusted;
  s.startInstaller = [&](const QString& path) {
    started.push_back(path);
    return quarlo::Error();
  };
  s.quit = [&](int code) { quit = code; };
  AppUpdater updater(std::make_shared<KivLibrary>(), *store, s);
  bool checked = false;
  QObject::connect(&updater, &AppUpdater::checked, [&] { checked = true; });
  updater.check();
  ASSERT_TRUE(waitFor([&] { return checked; }));
  ASSERT_TRUE(updater.offered());

  updater.installOffered();
  // Either outcome ends the wait, so a failed download is reported with the card's text and does
  // not use up the full minute.
  ASSERT_TRUE(waitFor([&] { return !started.empty() || (updater.error() && !updater.busy()); }, 60000))
      << updater.body().toStdString();
  EXPECT_EQ(service.updates(), 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].startsWith(dir.path() + "/quarlo-"));
  // An optional that was never set does not equal 0, so this also proves that quit was called.
  EXPECT_EQ(quit, 0);
  qunsetenv("TMPDIR");
}

}  // namespace
}  // namespace quarlo::app
