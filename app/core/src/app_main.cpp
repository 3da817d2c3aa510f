#include "appcore/app_main.h"

#include <QLocale>

#include "appcore/dev_arguments.h"
#include "appcore/kiv_library.h"
#include "appcore/link_opener.h"

namespace quarlo::app {
namespace {

// A window step already present in the plugins is replaced.
AppPlugins withWindowStep(AppPlugins plugins, std::function<void(Done)> step) {
  plugins.setUpWindow = std::move(step);
  return plugins;
}

}  // namespace

AppMain::AppMain(AppPlugins plugins, AppMainOptions options, QObject* parent)
    : QObject(parent),
      plugins_(plugins),
      options_(std::move(options)),
      bridge_(options_.bridge ? options_.bridge : std::make_shared<KivLibrary>()),
      start_(withWindowStep(plugins,
                            [this](Done done) {
                              // This body runs during start_.run(), after the constructor has
                              // finished.
                              if (!plugins_.trayIcon || !plugins_.windowManager) {
                                done(quarlo::Error("значок и окно не переданы приложению"));
                                return;
                              }
                              tray_ = new TrayController(*plugins_.trayIcon, *plugins_.windowManager,
                                                         options_.trayIconFile, this);
                              tray_->setUp();
                              done({});
                            }),
             options_.start, this) {
  // options_.api is read only in run(), so a change made here reaches the services and the updater
  // alike. A bad argument is at most logged, and the start goes on with the settings unchanged.
  if (devArgumentsEnabled()) {
    if (auto e = applyDevArguments(options_.arguments, options_.api); e && options_.start.debug) {
      options_.start.debug(QStringLiteral("quarlo: ") + QString::fromStdString(e.text));
    }
  }
  if (!plugins_.linkOpener) {
    ownLinks_ = std::make_unique<DesktopLinkOpener>();
    plugins_.linkOpener = ownLinks_.get();
  }
}

AppMain::~AppMain() {
  // The shell and its home screen go before the updater and the services they stand on.
  delete shell_;
  delete updater_;
  delete services_;
}

void AppMain::run(std::function<void(AppShell&)> show) {
  // The toolkit's own texts; the app's texts are Russian and fixed.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // A television start would choose other screens; this client has none, so it is not asked.
  start_.run([this, show = std::move(show)](bool /*television*/) {
    LocalStore* store = start_.store();
    if (!store) {
      if (options_.start.debug) options_.start.debug(QStringLiteral("quarlo: старт, оболочка: хранилища недоступны"));
      return;
    }
    AppClock& clock = options_.clock ? *options_.clock : AppClock::system();
    services_ = new AppServices(*store, *plugins_.linkOpener, options_.api, clock, this);
    AppUpdaterSettings updaterSettings = options_.updater;
    updaterSettings.host = options_.api.primaryHost;
    updaterSettings.extraTrusted = options_.api.extraTrusted;
    updaterSettings.download.extraTrusted = options_.api.extraTrusted;
    updater_ = new AppUpdater(bridge_, *store, std::move(updaterSettings), clock, this);
    shell_ = new AppShell(
        *services_, pages_,
        [this](std::function<void()> onSignedOut, QObject* parent) { return makeHome(std::move(onSignedOut), parent); },
        this);
    if (show) show(*shell_);
  });
}

QObject* AppMain::makeHome(std::function<void()> onSignedOut, QObject* parent) {
  HomeScreenOptions options = options_.home;
  options.pages = &pages_;
  auto* home = new HomeScreen(*services_, bridge_, tray_, std::move(onSignedOut), std::move(options), updater_, parent);
  home->start();
  return home;
}

}  // namespace quarlo::app
