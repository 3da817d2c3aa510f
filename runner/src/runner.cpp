#include "runner.h"

#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <qpa/qplatformscreen.h>
#include <QtQml/qqmlextensionplugin.h>

#include "account_pages.h"
#include "appcore/app_main.h"
#include "appcore/file_preferences_store.h"
#include "appcore/keychain_secure_store.h"
#include "appcore/link_opener.h"
#include "appcore/unhandled_error.h"
#include "command_line.h"
#include "look_setup.h"
#include "platform_window.h"
#include "qt_screen_metrics.h"
#include "qt_tray_icon.h"
#include "qt_window_manager.h"
#include "quit_signals.h"
#include "view_trace.h"
#include "window_lifecycle.h"
#include "window_settings.h"

Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)
Q_IMPORT_QML_PLUGIN(Quarlo_AccountPlugin)

namespace quarlo::runner {
namespace {

// The screens as the window rule sees them: physical rectangles from the platform, Qt's own
// corner and scale.
std::vector<MonitorPlace> monitorPlaces(const QList<QScreen*>& screens) {
  std::vector<MonitorPlace> out;
  for (QScreen* s : screens) {
    const QRect native = s->handle() ? s->handle()->geometry() : s->geometry();
    out.push_back({{native.x(), native.y(), native.width(), native.height()},
                   double(s->geometry().x()), double(s->geometry().y()), s->devicePixelRatio()});
  }
  return out;
}

void say(const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); }

// For the start-up benchmark: the wall clock of the first frame, which the caller compares with
// the moment it started the process.
void reportFirstFrame() {
  if (!qEnvironmentVariableIsSet("QUARLO_REPORT_FIRST_FRAME")) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::fprintf(stderr, "quarlo: first frame at %lld ms\n",
               static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
}

// Every bridge call runs on a thread of its own, once a second; the C library would give many
// of them an allocation arena of their own and keep each one's pages. Two are plenty for a
// program whose work is on one thread.
void limitMallocArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

// Qt ends the process by abort() when it cannot make the application's or the window's
// platform (no display, no platform plug-in); the runner's word for a window it cannot make is
// status 1.
QtMessageHandler g_qtHandler = nullptr;
void exitOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_qtHandler) g_qtHandler(type, context, message);
    return;
  }
  std::fprintf(stderr, "quarlo: окно не создано: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

QStringList toQt(const std::vector<std::string>& arguments) {
  QStringList out;
  for (const std::string& a : arguments) out << QString::fromStdString(a);
  return out;
}

}  // namespace

RunnerOptions defaultRunnerOptions() { return {QUrl(QString::fromLatin1(account::kShellQml))}; }

int runRunner(int argc, char** argv, const RunnerOptions& options) {
  limitMallocArenas();
  const bool hidden = startsHidden(argc, argv);
  const QStringList arguments = toQt(appArguments(argc, argv));

  g_qtHandler = qInstallMessageHandler(exitOnFatal);
  // The tray's menu is a widget, so the application object is the widgets' one.
  app::GuardedEvents<QApplication> application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quarlo"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quarlo"));
  // Closing the window only hides it; the app ends by "Выход".
  QApplication::setQuitOnLastWindowClosed(false);
  // The fonts load on their own thread while the window and the view are made.
  auto fonts = std::async(std::launch::async, [] { return look::loadBundledFonts(); });

  chooseGraphics();
  // The window, hidden until the app's first frame is ready, on the monitor nearest to the
  // physical origin and at that monitor's scale (not at whichever screen Qt's logical
  // coordinates would put it on).
  QQuickWindow window;
  window.setTitle(QString::fromLatin1(kWindowTitle));
  window.setColor(QColor(0x08, 0x09, 0x0B));
  const QList<QScreen*> screens = QGuiApplication::screens();
  const WindowPlace place = placeWindow(monitorPlaces(screens));
  if (place.monitor >= 0) window.setScreen(screens[place.monitor]);
  window.setGeometry(place.logical.x, place.logical.y, place.logical.width, place.logical.height);
  applyPlatformWindow(window);

  // The app's view: the shell compiles on the QML engine's loader thread while the app's
  // objects are made, the fonts load and the app's start waits on the keychain's answer; the
  // view is made when the shell is compiled and the app has started, whichever comes last.
  QQmlEngine engine;
  look::addLookImportPath(engine);
  look::chooseControlsStyle();
  QQmlComponent shellComponent(&engine);
  shellComponent.loadUrl(options.shellQml, QQmlComponent::Asynchronous);
  auto shellError = [&shellComponent] {
    say(QStringLiteral("quarlo: вид приложения не создан: ") + shellComponent.errorString().trimmed());
  };
  // A missing shell can fail at once: the program ends before anything of the app runs.
  if (shellComponent.isError() || shellComponent.isNull()) {
    shellError();
    return 1;
  }

  // The plug-ins, in their order.
  app::KeychainSecureStore secureStore;
  QtScreenMetrics screenMetrics;
  QtTrayIcon trayIcon;
  app::DesktopLinkOpener linkOpener;
  QtWindowManager windowManager(window, [] { QCoreApplication::exit(0); });
  // Asked to end by a signal, the runner ends as by "Выход".
  QuitSignals quitSignals;

  app::FilePreferencesStore preferences(app::FilePreferencesStore::defaultPath());
  app::AppPlugins plugins;
  plugins.secureStore = &secureStore;
  plugins.preferences = &preferences;
  plugins.screenMetrics = &screenMetrics;
  plugins.trayIcon = &trayIcon;
  plugins.linkOpener = &linkOpener;
  plugins.windowManager = &windowManager;

  app::AppMainOptions appOptions;
  appOptions.arguments = arguments;
  auto main = std::make_unique<app::AppMain>(plugins, std::move(appOptions));
  account::registerAccountPages(main->pages());

  std::unique_ptr<QQuickItem> root;
  std::unique_ptr<ViewTrace> trace;
  std::unique_ptr<WindowLifecycle> lifecycle;
  app::AppShell* startedShell = nullptr;
  bool failed = false;
  // Status 1 goes through the loop, so it holds whether it comes before the loop runs or in it.
  auto giveUp = [&] {
    failed = true;
    shellError();
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
  };
  auto showShell = [&] {
    if (root || failed || shellComponent.isLoading()) return;
    if (!shellComponent.isReady()) return giveUp();
    if (!startedShell) return;
    root.reset(qobject_cast<QQuickItem*>(shellComponent.createWithInitialProperties(
        {{QStringLiteral("shell"), QVariant::fromValue<QObject*>(startedShell)}})));
    if (!root) return giveUp();
    QQuickItem* content = window.contentItem();
    root->setParentItem(content);
    auto fit = [&root, content] { root->setSize(content->size()); };
    fit();
    QObject::connect(content, &QQuickItem::widthChanged, root.get(), fit);
    QObject::connect(content, &QQuickItem::heightChanged, root.get(), fit);
    root->setFocus(true);
    if (ViewTrace::enabled()) trace = std::make_unique<ViewTrace>(*root, *startedShell);
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, reportFirstFrame,
                     Qt::SingleShotConnection);
    // The app's first frame is ready: the window shows with it (Qt draws it as the window
    // appears), unless the program was started hidden.
    if (!hidden) windowManager.show();
    // From here the lifecycle follows the window; the screens' items, made just now, hear
    // the change (they count as active when made).
    lifecycle = std::make_unique<WindowLifecycle>(window);
  };
  QObject::connect(&shellComponent, &QQmlComponent::statusChanged, &shellComponent, [&] { showShell(); });

  // The fonts are in before any item is made (the shell's view waits for the loop).
  if (auto e = fonts.get()) say(QStringLiteral("quarlo: ") + QString::fromStdString(e.text));
  look::applyLookSettings();

  main->run([&](app::AppShell& shell) {
    startedShell = &shell;
    showShell();
  });

  const int status = QApplication::exec();
  // The app's objects go while the window and the engine they use still stand.
  trace.reset();
  lifecycle.reset();
  root.reset();
  main.reset();
  return status;
}

}  // namespace quarlo::runner
