// The shell in a real offscreen window: which page shows, the sign-in callback, the cross-fade
// and the home screen's life across sign-in and sign-out.
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "account_pages.h"
#include "appcore/app_shell.h"
#include "loaded_store.h"
#include "look_setup.h"
#include "recording_link_opener.h"
#include "support/qt_test_env.h"

namespace quarlo::account {
namespace {

using look::testing::spin;
using look::testing::waitUntil;

// Stands in for the home screen's model: counts its instances and signs out on request.
class FakeHome : public QObject {
 public:
  // Keeps the callback the shell's factory passes in, so a test can end the session from the
  // model's side; the QObject parent decides when the instance dies.
  FakeHome(std::function<void()> onSignedOut, QObject* parent)
      : QObject(parent), onSignedOut_(std::move(onSignedOut)) {
    ++alive;
  }
  ~FakeHome() override { --alive; }
  void signOut() { onSignedOut_(); }
  // Shared by every test in the process, so a test that checks it sets it to 0 before building its
  // scene.
  static inline int alive = 0;

 private:
  std::function<void()> onSignedOut_;
};

// Declares just what the tests touch: an object name for item() to find, a services property to
// compare, and the signedIn signal they emit by hand.
constexpr const char* kSignInPage = R"(
import QtQuick
Item {
    objectName: "testSignIn"
    property QtObject services
    signal signedIn(string token)
})";

// Builds the whole shell anew for each test. Members are destroyed in reverse order, so root goes
// before the window, engine, shell and services its bindings may still use.
struct ShellScene {
  app::test::LoadedStore store;
  app::test::RecordingLinkOpener links;
  app::AppServices services{*store, links, app::ApiSettings{}};
  app::PageRegistry pages;
  std::unique_ptr<app::AppShell> shell;
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
  QTemporaryDir dir;

  explicit ShellScene(bool withSignIn, const QString& token = {}) {
    // Must come before the shell is built: a token already in the store is what makes it start
    // signed in.
    if (!token.isEmpty()) store->setSecureValue(QStringLiteral("token"), token);
    // Without a sign-in page the registry stays empty: the module's own screen would register.
    if (withSignIn) {
      registerAccountPages(pages);
      const QString file = dir.filePath(QStringLiteral("SignIn.qml"));
      QFile f(file);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(kSignInPage);
      // Closing flushes the buffered text, so the engine later reads a complete file.
      f.close();
      // Added after the module's own pages because the tests look for testSignIn, so this entry
      // has to be the one that opens.
      pages.add(QStringLiteral("signin"), QUrl::fromLocalFile(file));
    }
    shell = std::make_unique<app::AppShell>(
        services, pages, [](std::function<void()> out, QObject* parent) { return new FakeHome(std::move(out), parent); });
    look::addLookImportPath(engine);
    QQmlComponent component(&engine, QUrl(QString::fromLatin1(kShellQml)));
    EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
    // Initial properties are set before the bindings first run, so the QML never sees a null
    // shell.
    root.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(shell.get())}})));
    EXPECT_TRUE(root) << component.errorString().toStdString();
    window.resize(900, 600);
    // Sets only the visual parent; the unique_ptr still owns the item.
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(900, 600));
    root->setFocus(true);
    window.show();
    window.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Searches the whole object tree and gives null when nothing matches, which the tests read as
  // "that screen does not exist".
  QQuickItem* item(const char* name) const { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  // FakeHome has no Q_OBJECT macro, so qobject_cast is not available; the static cast holds
  // because the factory above creates nothing else. A null home stays null.
  FakeHome* home() const { return static_cast<FakeHome*>(shell->home()); }
};

TEST(AppShell, WithoutRegisteredSignInShowsAPlaceholder) {
  ShellScene scene(false);
  EXPECT_FALSE(scene.shell->signedIn());
  ASSERT_TRUE(scene.item("pagePlaceholder"));
  EXPECT_TRUE(scene.item("pagePlaceholder")->isVisible());
  EXPECT_FALSE(scene.item("homeScreen"));
}

TEST(AppShell, SignInStoresTheTokenAndCrossFadesToHome) {
  ShellScene scene(true);
  QQuickItem* page = scene.item("testSignIn");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("services").value<QObject*>(), &scene.services);
  EXPECT_FALSE(scene.item("homeScreen"));

  // The page's type exists only in QML, so its signal is emitted by name. Everything is on one
  // thread, so the handlers have run when this returns and the store can be checked without
  // waiting.
  QMetaObject::invokeMethod(page, "signedIn", Q_ARG(QString, QStringLiteral("tok-1")));
  EXPECT_EQ(scene.store->secureValue(QStringLiteral("token")).value_or(QString()), QStringLiteral("tok-1"));
  EXPECT_TRUE(scene.shell->signedIn());
  ASSERT_TRUE(scene.home());

  // Halfway through both screens show, one fading out and one in.
  QQuickItem* signInLayer = scene.item("signInLayer");
  QQuickItem* homeLayer = scene.item("homeLayer");
  // The bounds leave room for a poll to land mid-fade. If the layers mirror each other, home at
  // 0.7 leaves sign-in at 0.3, above the 0.2 checked below.
  ASSERT_TRUE(waitUntil([&] { return homeLayer->opacity() > 0.2 && homeLayer->opacity() < 0.8; }, 2000));
  EXPECT_TRUE(signInLayer->isVisible());
  EXPECT_GT(signInLayer->opacity(), 0.2);
  EXPECT_TRUE(scene.item("homeScreen"));

  // At the end the sign-in page is gone, so nothing of it runs on.
  ASSERT_TRUE(waitUntil([&] { return !scene.item("testSignIn"); }, 2000));
  EXPECT_DOUBLE_EQ(homeLayer->opacity(), 1.0);
  EXPECT_FALSE(signInLayer->isVisible());
  EXPECT_TRUE(homeLayer->hasActiveFocus());
}

TEST(AppShell, AnEmptyTokenDeletesTheStoredOne) {
  ShellScene scene(true);
  // Written after the shell started, so the sign-in page is still showing while an old token lies
  // in the store.
  scene.store->setSecureValue(QStringLiteral("token"), QStringLiteral("old"));
  QMetaObject::invokeMethod(scene.item("testSignIn"), "signedIn", Q_ARG(QString, QString()));
  // Expects no entry at all, not an empty string.
  EXPECT_FALSE(scene.store->secureValue(QStringLiteral("token")));
  EXPECT_TRUE(scene.shell->signedIn());
}

TEST(AppShell, AStoredTokenStartsOnTheHomeScreenWithoutAFade) {
  ShellScene scene(true, QStringLiteral("tok-0"));
  EXPECT_TRUE(scene.shell->signedIn());
  ASSERT_TRUE(scene.item("homeScreen"));
  // Checked at once, with no wait, so a fade still running would fail here.
  EXPECT_DOUBLE_EQ(scene.item("homeLayer")->opacity(), 1.0);
  EXPECT_FALSE(scene.item("signInLayer")->isVisible());
  EXPECT_FALSE(scene.item("testSignIn"));
}

TEST(AppShell, SignOutReturnsToANewSignInPageAndTheNextSignInReplacesTheHome) {
  FakeHome::alive = 0;
  ShellScene scene(true, QStringLiteral("tok-0"));
  // A QPointer turns null when its object is destroyed, which lets the test watch the old home's
  // end without owning it.
  QPointer<FakeHome> first = scene.home();
  ASSERT_TRUE(first);
  first->signOut();
  EXPECT_FALSE(scene.shell->signedIn());
  ASSERT_TRUE(waitUntil([&] { return scene.item("testSignIn") && !scene.item("homeScreen"); }, 2000));
  // The ended home stays until a new one takes its place (the tray may still hold its action).
  EXPECT_TRUE(first);
  EXPECT_EQ(scene.item("testSignIn")->property("services").value<QObject*>(), &scene.services);

  QMetaObject::invokeMethod(scene.item("testSignIn"), "signedIn", Q_ARG(QString, QStringLiteral("tok-2")));
  ASSERT_TRUE(scene.home());
  EXPECT_NE(scene.home(), first.data());
  ASSERT_TRUE(waitUntil([&] {
    // Objects ended with deleteLater wait for a DeferredDelete event, which plain event processing
    // may hold back outside a running event loop, so each poll delivers them itself.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !first;
  }, 2000));
  // The count went 1 at start, 2 while both homes lived, and back to 1 once the first was deleted.
  EXPECT_EQ(FakeHome::alive, 1);
  ASSERT_TRUE(waitUntil([&] { return scene.item("homeScreen") && !scene.item("testSignIn"); }, 2000));
}

}  // namespace
}  // namespace quarlo::account
