// The app's entry with every start step on fakes: the tray set up in "окно", the shell shown
// after the steps, a signed-in start with its home screen driving the tray, and the
// development arguments.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "appcore/app_main.h"
#include "appcore/dev_arguments.h"
#include "appcore/file_preferences_store.h"
#include "devbackend_process.h"
#include "fake_bridge.h"
#include "fake_plugins.h"
#include "fake_secure_store.h"
#include "manual_clock.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

class RecordingLinks final : public LinkOpener {
 public:
  void open(const QString& url) override { opened << url; }
  QStringList opened;
};

// Everything AppMain needs, with no real window, service or network. The fakes are passed by
// address and are declared before main, so they outlive it. A test may fill the stores and the
// bridge between construction and run().
struct App {
  QTemporaryDir dir;
  test::FakeSecureStore secure;
  // Its path comes from dir, so dir has to stay declared before it.
  FilePreferencesStore preferences{dir.path() + "/preferences.json"};
  test::FakeTrayIcon tray;
  test::FakeWindowManager window;
  RecordingLinks links;
  test::ManualClock clock;
  std::shared_ptr<test::FakeBridge> bridge = std::make_shared<test::FakeBridge>();
  QStringList debug;
  std::unique_ptr<AppMain> main;
  AppShell* shown = nullptr;

  explicit App(bool withWindow = true) {
    AppPlugins plugins;
    plugins.secureStore = &secure;
    plugins.preferences = &preferences;
    plugins.linkOpener = &links;
    // Without this block the two window pointers keep their defaults, which is how the test of the
    // missing plug-ins gets its state.
    if (withWindow) {
      plugins.trayIcon = &tray;
      plugins.windowManager = &window;
    }
    AppMainOptions options;
    options.start.debug = [this](const QString& line) { debug << line; };
    // Neither host answers and each attempt is limited to 300 ms, so a start step that asks the
    // network fails quickly instead of holding up the test.
    options.api.primaryHost = test::deadHost();
    options.api.secondaryHost = test::deadHost();
    options.api.firstAttemptMs = options.api.secondAttemptMs = 300;
    options.bridge = bridge;
    options.clock = &clock;
    main = std::make_unique<AppMain>(plugins, options);
  }
  ~App() {
    // AppMain ends while the fakes it uses still exist. Only then is the static connection time
    // cleared, so that nothing still running can set it again for the next test.
    main.reset();
    ConnectionController::setUpSince(0);
  }
  void run() {
    // The callback is the only way to learn that the start steps are over, and shown stays null
    // until then. A timeout ends run() alone, so the test's next use of shown would be a null
    // access.
    main->run([this](AppShell& shell) { shown = &shell; });
    ASSERT_TRUE(test::waitFor([&] { return shown != nullptr; }));
  }
};

TEST(AppMain, StartsTheTrayThenShowsTheSignInShell) {
  App app;
  app.run();
  EXPECT_FALSE(app.shown->signedIn());
  EXPECT_EQ(app.shown->home(), nullptr);
  ASSERT_TRUE(app.main->tray());
  EXPECT_EQ(app.tray.calls.value(1), "tooltip Quarlo");
  EXPECT_TRUE(app.window.preventClose);
  // The failing step in the next test writes a line here, so an empty log means that no step
  // reported trouble.
  EXPECT_TRUE(app.debug.isEmpty()) << app.debug.join('\n').toStdString();
}

TEST(AppMain, WithoutTheWindowPlugInsTheStepIsLoggedAndTheShellStillShows) {
  App app(false);
  app.run();
  // Exactly one line: the failed window step must neither stop the other steps nor make them fail.
  // Only the beginning is compared, because more text may follow the line break.
  ASSERT_EQ(app.debug.size(), 1);
  EXPECT_TRUE(app.debug[0].startsWith("quarlo: старт, окно: значок и окно не переданы приложению\n"));
  EXPECT_EQ(app.main->tray(), nullptr);
}

TEST(AppMain, ASignedInStartRunsTheHomeScreenWhichDrivesTheTray) {
  App app;
  // Written straight into the fake's map, so the keys need the "quarlo." prefix that the store
  // adds by itself. This must happen before run(), which decides from it whether to show the home
  // screen.
  app.secure.data["quarlo.token"] = "tok";
  app.secure.data["quarlo.conf"] = "[Peer]\nEndpoint = 10.70.0.2:51820\n";
  app.run();
  ASSERT_TRUE(app.shown->signedIn());
  auto* home = qobject_cast<HomeScreen*>(app.shown->home());
  ASSERT_TRUE(home);
  // The process's one updater serves the home screen (its card binds to it).
  ASSERT_TRUE(app.main->updater());
  EXPECT_EQ(home->updater(), app.main->updater());
  EXPECT_GE(app.main->updater()->bucket(), 0);

  // The tray's "Подключить" is the home screen's toggle.
  app.tray.listener->trayMenuItemClicked(app.tray.idOf("Подключить"));
  ASSERT_TRUE(test::waitFor([&] { return app.bridge->onCalls().size() == 1; }));
  // The stored configuration reaches the bridge unchanged, character for character.
  EXPECT_EQ(app.bridge->onCalls()[0].conf, "[Peer]\nEndpoint = 10.70.0.2:51820\n");

  // Each poll tells the tray; the tooltip changes when the state reaches on.
  app.bridge->setStatus("endpoint=10.70.0.2:51820\nlast_handshake_time_sec=" + std::to_string(app.clock.nowSeconds()) + "\n");
  app.clock.advance(ConnectionController::kPollMs);
  ASSERT_TRUE(test::waitFor([&] { return app.tray.calls.contains("tooltip Quarlo: подключено"); }));
  // idOf gives -1 for a label that is not in the menu, so the two checks together show that the
  // item was replaced and not added beside the old one.
  EXPECT_EQ(app.tray.idOf("Подключить"), -1);
  EXPECT_NE(app.tray.idOf("Отключить"), -1);
}

TEST(DevArguments, BackendAndCertificate) {
  ApiSettings api;
  api.primaryHost = "a.example";
  api.secondaryHost = "b.example";
  // Both hosts are set to the one given, so a failed request cannot go on to the former secondary
  // host. An argument it does not know, such as --hidden, is passed over without an error.
  EXPECT_TRUE(applyDevArguments({"--hidden", "--api", "127.0.0.1:9443"}, api).ok());
  EXPECT_EQ(api.primaryHost, "127.0.0.1:9443");
  EXPECT_EQ(api.secondaryHost, "127.0.0.1:9443");

  QTemporaryDir dir;
  const auto pem = test::makeCertificate(dir.path(), "dev");
  EXPECT_TRUE(applyDevArguments({"--api-ca", pem.cert}, api).ok());
  EXPECT_EQ(api.extraTrusted.size(), 1);

  // A bad value changes nothing.
  const ApiSettings before = api;
  // The host is valid and comes first, but the certificate file does not exist. The whole call
  // fails and the host stays as it was, so the settings may be written only after every argument
  // has been checked.
  EXPECT_FALSE(applyDevArguments({"--api", "x.example", "--api-ca", dir.path() + "/missing.pem"}, api).ok());
  EXPECT_EQ(api.primaryHost, before.primaryHost);
  EXPECT_FALSE(applyDevArguments({"--api"}, api).ok());
  EXPECT_EQ(devArgumentsEnabled(), true);  // this build is a development build
}

TEST(DevArguments, ConnectionCheckLookupAndAddress) {
  ApiSettings api;
  api.connectivity = ConnectivitySettings::product();
  EXPECT_EQ(api.connectivity.url.scheme(), "http");
  EXPECT_FALSE(api.connectivity.lookupName.isEmpty());
  ASSERT_TRUE(applyDevArguments({"--check-lookup", "localhost", "--check-url", "http://127.0.0.1:8080/generate_204"},
                                api).ok());
  EXPECT_EQ(api.connectivity.lookupName, "localhost");
  EXPECT_EQ(api.connectivity.url, QUrl("http://127.0.0.1:8080/generate_204"));
  // Only plain HTTP with a host; a bad one changes nothing, not even the lookup before it.
  for (const char* bad : {"https://127.0.0.1/generate_204", "127.0.0.1:8080", "http:///x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(applyDevArguments({"--check-lookup", "other", "--check-url", bad}, api).ok());
    EXPECT_EQ(api.connectivity.lookupName, "localhost");
    EXPECT_EQ(api.connectivity.url, QUrl("http://127.0.0.1:8080/generate_204"));
  }
}

}  // namespace
}  // namespace quarlo::app
