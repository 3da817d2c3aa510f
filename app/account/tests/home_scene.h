/*
 * Builds a working home screen in one test process and lets the test act on it as a user would.
 * The free functions supply the parts (client settings, a signed-in token, item lookup, input, QML
 * loading) and can be used without HomeScene. HomeScene joins them: it fills the store, builds the
 * services and model on it, then loads the QML on that model. A test usually calls startAndSync()
 * first, then moves the manual clock through poll() and reads items by object name. The waiting
 * helpers compare counters taken before the action, so a quick answer is not missed.
 */
#pragma once
// The home screen for a test: its real model on a scripted bridge, a devbackend for the
// account, a clock the test moves, and HomeScreen.qml in an offscreen window.
#include <memory>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "account_pages.h"
#include "appcore/home_screen.h"
#include "devbackend_process.h"
#include "fake_bridge.h"
#include "loaded_store.h"
#include "look_setup.h"
#include "manual_clock.h"
#include "recording_link_opener.h"
#include "support/qt_test_env.h"

namespace quarlo::account::testing {

using app::Json;
using app::test::DevBackendProcess;

// The second host is a dead one, so a reply can come only from the given backend, whose own
// certificate is added to the trusted ones.
inline app::ApiSettings backendSettings(DevBackendProcess& backend) {
  app::ApiSettings s;
  s.primaryHost = backend.host();
  s.secondaryHost = app::test::deadHost();
  s.extraTrusted = {backend.certificate()};
  s.firstAttemptMs = 3000;
  s.secondAttemptMs = 3000;
  return s;
}

// A session token of a new messenger user.
inline QString signIn(DevBackendProcess& backend) {
  // Shared by all callers in the program, so successive users are named home1, home2 and so on.
  static int users = 0;
  // No token yet: the client starts a login and receives a nonce, /dev/confirm accepts that nonce
  // in the user's place, and the check then returns the token. Each step depends on the one
  // before.
  const app::ApiClient api(QString(), backendSettings(backend));
  const auto start = app::test::await([&](app::ApiClient::Reply r) { api.post("/vb/login/start", nullptr, r); });
  const QString nonce = QString::fromStdString(start.value.value("nonce", ""));
  backend.request("GET", "/dev/confirm?nonce=" + nonce + "&name=home" + QString::number(++users));
  const auto check =
      app::test::await([&](app::ApiClient::Reply r) { api.get("/vb/login/check?nonce=" + nonce, nullptr, r); });
  // A reply without a token gives an empty string, which callers must test for, as SignedInTest
  // does.
  return QString::fromStdString(check.value.value("token", Json("")).get<std::string>());
}

// A tunnel as the service's status text reports it.
inline std::string tunnelStatus(qint64 handshake, qint64 rx, qint64 tx) {
  return "public_key=ab\nendpoint=10.70.0.2:51820\nlast_handshake_time_sec=" + std::to_string(handshake) +
         "\nrx_bytes=" + std::to_string(rx) + "\ntx_bytes=" + std::to_string(tx) + "\n";
}

// By object name, through the visual tree (a repeater's items have no object parent there).
inline QQuickItem* findItem(QQuickItem* under, const QString& name) {
  // Searches depth first, parent before children, and returns the first match, so a repeated name
  // yields the earliest item. Hidden items are found as well.
  if (!under) return nullptr;
  if (under->objectName() == name) return under;
  for (QQuickItem* child : under->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}
// A missing item gives a marker instead of an empty string: for "title" it is "<no title>", so a
// failed comparison shows the cause.
inline QString textOf(QQuickItem* root, const QString& name) {
  QQuickItem* i = findItem(root, name);
  return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}
// A mouse click in the middle of the item, as a user gives it.
inline void clickItem(QQuickWindow& window, QQuickItem* root, const QString& name) {
  QQuickItem* i = findItem(root, name);
  ASSERT_TRUE(i) << name.toStdString();
  // The point is worked out at the time of the click, so the item must already be laid out. The
  // event goes to the window, and whatever lies on top at that point receives it.
  const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  look::testing::spin(20);
}
inline void pressKey(QQuickWindow& window, Qt::Key k) {
  QTest::keyClick(&window, k);
  look::testing::spin(20);
}
// The root is only a child of the window's content item and doesn't follow its size, so both are
// set.
inline void resizeScene(QQuickWindow& window, QQuickItem* root, QSize size) {
  window.resize(size);
  root->setSize(QSizeF(size));
}

// HomeScreen.qml on its model, the app's services and the pages, as the root of WINDOW at SIZE;
// the window is not shown yet.
inline std::unique_ptr<QQuickItem> loadHomeScreen(QQmlEngine& engine, QQuickWindow& window, app::HomeScreen& home,
                                                  app::AppServices& services, app::PageRegistry& pages, QSize size) {
  // Must come before the component is created, because loading it resolves the QML imports.
  look::addLookImportPath(engine);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quarlo/Account/HomeScreen.qml")));
  EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
  // Initial properties are in place before the bindings are first evaluated, so the screen never
  // sees a null model.
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
      {{"home", QVariant::fromValue<QObject*>(&home)},
       {"services", QVariant::fromValue<QObject*>(&services)},
       {"pages", QVariant::fromValue<QObject*>(&pages)}})));
  EXPECT_TRUE(root) << component.errorString().toStdString();
  window.setColor(QColor(0x08, 0x09, 0x0B));
  if (root) {
    // This sets the visual parent only; the returned pointer still owns the item, and the caller
    // must destroy it before the window and the models.
    root->setParentItem(window.contentItem());
    resizeScene(window, root.get(), size);
  }
  return root;
}

// Each case a new user on the suite's devbackend, whose scripted failures and recorded
// requests are cleared first.
class SignedInTest : public app::test::DevBackendSuite<> {
 protected:
  void SetUp() override {
    DevBackendSuite::SetUp();
    // A fatal failure in the base SetUp() only returns from that call, so it is checked before
    // backend_ is used.
    if (HasFatalFailure()) return;
    token_ = signIn(*backend_);
    ASSERT_FALSE(token_.isEmpty());
  }
  QString token_;
};

// Owns everything but the backend, which must outlive it. Members are declared in dependency
// order: the store, links, clock and bridge come before the services and model that use them.
class HomeScene {
 public:
  HomeScene(DevBackendProcess& backend, QSize size, const QString& token, bool withConf = true,
            const QString& osVersion = QStringLiteral("Debian 12"))
      : backend_(backend) {
    // This value is static and outlasts a scene, so it is cleared here and again in the destructor
    // to keep tests independent.
    app::ConnectionController::setUpSince(0);
    // The token and configuration go in before the services and model are built on the store, so
    // they are there from the start.
    store_->setSecureValue("token", token);
    if (withConf) store_->setSecureValue("conf", "[Peer]\nEndpoint = 10.70.0.2:51820\n");
    services_ = std::make_unique<app::AppServices>(*store_, links_, backendSettings(backend), clock_);
    registerAccountPages(pages_);
    app::HomeScreenOptions options;
    options.messengerLink = QStringLiteral("https://messenger.example/");
    options.account.osVersion = osVersion;
    options.account.primaryHost = QStringLiteral("quarlo.example");
    options.pages = &pages_;
    home_ = std::make_unique<app::HomeScreen>(*services_, bridge_, nullptr, [this] { ++signedOut_; }, options);
    // Connected before start(), so the first sync is counted too.
    QObject::connect(home_->account(), &app::AccountState::syncFinished, [this] { ++syncs_; });

    root_ = loadHomeScreen(engine_, window_, *home_, *services_, pages_, size);
    root_->setFocus(true);
    window_.show();
    window_.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // The result is deliberately not checked: the scene goes on after two seconds even if the
    // window has not become active.
    look::testing::waitUntil([&] { return window_.isActive(); }, 2000);
  }
  ~HomeScene() {
    // Bridge calls that a test is still holding back are let go before the model is destroyed.
    bridge_->onGate.open();
    bridge_->releaseHeldGet();
    // The QML goes before the model its bindings read, and the model before the static value is
    // cleared, so nothing it does while closing can set that value again.
    root_.reset();
    home_.reset();
    app::ConnectionController::setUpSince(0);
  }

  void resize(QSize size) { resizeScene(window_, root_.get(), size); }
  // The screen's start and its first sync, to its end.
  void startAndSync() {
    const int before = syncs_;
    home_->start();
    ASSERT_TRUE(look::testing::waitUntil([&] { return syncs_ > before; }, 20000)) << "the first sync did not end";
  }
  void syncNow() {
    const int before = syncs_;
    home_->account()->sync(false);
    ASSERT_TRUE(look::testing::waitUntil([&] { return syncs_ > before; }, 20000)) << "the sync did not end";
  }
  // One poll tick, to its answer.
  void poll() {
    // No call is running before the tick either, so callsRunning() alone would pass at once; the
    // higher call count shows that this tick asked, and zero running that it was answered.
    const int before = bridge_->getCalls();
    clock_.advance(app::ConnectionController::kPollMs);
    ASSERT_TRUE(look::testing::waitUntil([&] {
      return bridge_->getCalls() > before && home_->connection()->callsRunning() == 0;
    }));
    look::testing::spin(20);
  }
  // Changes the account on the backend only; this call doesn't tell the screen.
  void setAccess(const char* state, const QString& token) {
    ASSERT_EQ(backend_.control("/dev/account", Json{{"session", token.toStdString()}, {"state", state}}).status, 200);
  }

  // By object name, through the visual tree (a repeater's items have no object parent there).
  QQuickItem* item(const QString& name) const { return findItem(root_.get(), name); }
  // Its place in the window.
  QRectF rect(const QString& name) const {
    QQuickItem* i = item(name);
    return i ? i->mapRectToScene(QRectF(0, 0, i->width(), i->height())) : QRectF();
  }
  QString text(const QString& name) const { return textOf(root_.get(), name); }
  // isVisible() takes the parents into account, but opacity() is the item's own value.
  bool shows(const QString& name) const {
    QQuickItem* i = item(name);
    return i && i->isVisible() && i->opacity() > 0;
  }
  QQuickItem* focused() const { return window_.activeFocusItem(); }
  bool focusInside(const QString& name) const {
    QQuickItem* scope = item(name);
    QQuickItem* f = focused();
    // The named item itself counts as inside.
    return scope && f && (scope == f || scope->isAncestorOf(f));
  }
  void key(Qt::Key k) { pressKey(window_, k); }
  void click(const QString& name) { clickItem(window_, root_.get(), name); }
  bool save(const QString& file) { return window_.grabWindow().save(file); }
  // One key press and release per character, carrying its text; a line feed is Return.
  void type(const QString& text) {
    for (QChar c : text) {
      if (c == u'\n') {
        QTest::keyClick(&window_, Qt::Key_Return);
        continue;
      }
      const QString one(c);
      // The key code ignores case and the text carries it: "a" is sent as Key_A with text "a", and
      // "7" as Key_7. A Cyrillic letter or a sign goes as Key_unknown with its text.
      const auto code = c.isLetterOrNumber() && c.unicode() < 128 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown;
      QTest::sendKeyEvent(QTest::Press, &window_, code, one, Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, &window_, code, one, Qt::NoModifier);
    }
    look::testing::spin(20);
  }
  void focus(const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_TRUE(i) << name.toStdString();
    // Gives focus as the Tab key would, so controls that mark keyboard focus differently behave as
    // they do for a keyboard user.
    i->forceActiveFocus(Qt::TabFocusReason);
    look::testing::spin(10);
  }

  app::test::LoadedStore& store() { return store_; }
  app::test::ManualClock& clock() { return clock_; }
  app::test::FakeBridge& bridge() { return *bridge_; }
  app::test::RecordingLinkOpener& links() { return links_; }
  app::HomeScreen& home() { return *home_; }
  app::PageRegistry& pages() { return pages_; }
  QQuickWindow& window() { return window_; }
  // Counts how often the model called the sign-out callback given to it in the constructor.
  int signedOut() const { return signedOut_; }

 private:
  DevBackendProcess& backend_;
  app::test::LoadedStore store_;
  app::test::RecordingLinkOpener links_;
  app::test::ManualClock clock_;
  // Shared with the model, so the test can script and inspect the same bridge the screen is using.
  std::shared_ptr<app::test::FakeBridge> bridge_ = std::make_shared<app::test::FakeBridge>();
  std::unique_ptr<app::AppServices> services_;
  app::PageRegistry pages_;
  std::unique_ptr<app::HomeScreen> home_;
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
  int syncs_ = 0;
  int signedOut_ = 0;
};

}  // namespace quarlo::account::testing
