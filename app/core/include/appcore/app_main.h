#pragma once
// The app's entry point: the start steps ("настройки", "окно" with the tray, "телевизор"),
// then the shell with the home screen of a signed-in user. The runner hands in its plug-ins,
// fills the page registry with the screens it links, and puts the shell into its window.
#include <functional>
#include <memory>

#include <QObject>

#include "appcore/api_settings.h"
#include "appcore/app_clock.h"
#include "appcore/app_shell.h"
#include "appcore/app_start.h"
#include "appcore/app_updater.h"
#include "appcore/bridge.h"
#include "appcore/home_screen.h"
#include "appcore/page_registry.h"
#include "appcore/tray_controller.h"

namespace quarlo::app {

struct AppMainOptions {
  // The runner's command line after the program name.
  QStringList arguments;
  AppStartOptions start;
  ApiSettings api = ApiSettings::product();
  std::shared_ptr<Bridge> bridge;  // empty: the bridge library by its file name
  AppClock* clock = nullptr;       // empty: the system's
  HomeScreenOptions home = HomeScreenOptions::product();
  // The updater's; its host and certificates follow `api` (the update server is the primary
  // backend host).
  AppUpdaterSettings updater = AppUpdaterSettings::product();
  QString trayIconFile = TrayController::defaultIconFile();
};

class AppMain : public QObject {
  Q_OBJECT
 public:
  explicit AppMain(AppPlugins plugins, AppMainOptions options = {}, QObject* parent = nullptr);
  ~AppMain() override;

  PageRegistry& pages() { return pages_; }

  // Runs the start steps, then makes the shell and hands it to `show`; without the stores
  // (no shell can stand) `show` is not called and the failure goes to the debug output.
  void run(std::function<void(AppShell&)> show);

  LocalStore* store() const { return start_.store(); }
  TrayController* tray() const { return tray_; }
  AppUpdater* updater() const { return updater_; }
  AppShell* shell() const { return shell_; }

 private:
  QObject* makeHome(std::function<void()> onSignedOut, QObject* parent);

  AppPlugins plugins_;
  AppMainOptions options_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<LinkOpener> ownLinks_;
  PageRegistry pages_;
  AppStart start_;
  TrayController* tray_ = nullptr;
  AppServices* services_ = nullptr;
  AppUpdater* updater_ = nullptr;  // one for the process, made with the store
  AppShell* shell_ = nullptr;
};

}  // namespace quarlo::app
