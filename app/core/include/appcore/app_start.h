#pragma once
// What the app does between the runner starting it and the first frame of the shell: install
// the unhandled-error handler, then the start steps "настройки", "окно" and "телевизор".
#include <functional>
#include <memory>

#include <QObject>

#include "appcore/local_store.h"
#include "appcore/start_sequence.h"

namespace quarlo::app {

class LinkOpener;
class ScreenMetrics;
class TrayIcon;
class WindowManager;

// The runner's services the app stands on; tests hand in fakes.
struct AppPlugins {
  SecureStore* secureStore = nullptr;
  PreferencesStore* preferences = nullptr;
  // The step "окно": window and tray set-up (AppMain gives it the tray's set-up).
  std::function<void(Done)> setUpWindow;
  // The runner's other plug-ins; the app runs without the ones it is not given.
  ScreenMetrics* screenMetrics = nullptr;
  TrayIcon* trayIcon = nullptr;
  LinkOpener* linkOpener = nullptr;
  WindowManager* windowManager = nullptr;
};

struct AppStartOptions {
  int stepLimitMs = StartSequence::kStepLimitMs;
  LocalStore::Limits store;
  DebugSink debug = defaultDebugSink();
};

class AppStart : public QObject {
 public:
  AppStart(AppPlugins plugins, AppStartOptions options = {}, QObject* parent = nullptr);

  // Needs the UI toolkit's application object (GuardedApplication in the product). Calls
  // `showShell` with the answer of "телевизор" once every step has settled.
  void run(std::function<void(bool television)> showShell);

  // Made by the step "настройки"; null before it started.
  LocalStore* store() const { return store_; }

 private:
  AppPlugins plugins_;
  AppStartOptions options_;
  LocalStore* store_ = nullptr;
  StartSequence* sequence_ = nullptr;
};

}  // namespace quarlo::app
