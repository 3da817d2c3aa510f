// Each sign-in flow from the first press to the home screen, through the real shell: the shell
// opens the registered sign-in screen, the screen's token goes through the shell's callback
// into the secure store, and the home screen takes the sign-in screen's place.
#include "account_pages.h"
#include "appcore/app_shell.h"
#include "screen_harness.h"

namespace quarlo::account::test {
namespace {

class ThroughShell : public SignInFixture<> {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    registerAccountPages(pages_);
    shell_ = std::make_unique<app::AppShell>(services_, pages_, [](std::function<void()>, QObject* parent) {
      return new QObject(parent);  // the home screen's model does not matter here
    });
    look::addLookImportPath(engine_);
    QQmlComponent component(&engine_, QUrl(QString::fromLatin1(kShellQml)));
    root_.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(shell_.get())}})));
    ASSERT_TRUE(root_) << component.errorString().toStdString();
    window_.resize(1100, 720);
    root_->setParentItem(window_.contentItem());
    root_->setSize(QSizeF(1100, 720));
    root_->setFocus(true);
    window_.show();
    window_.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_TRUE(item("signInScreen")) << "the shell shows the module's sign-in screen";
  }
  void TearDown() override {
    root_.reset();
    shell_.reset();
  }

  QQuickItem* item(const char* name) { return root_->findChild<QQuickItem*>(QLatin1String(name)); }
  SignInModel& model() { return *qobject_cast<SignInModel*>(item("signInScreen")->property("model").value<QObject*>()); }
  void click(const char* name) {
    QQuickItem* it = item(name);
    ASSERT_TRUE(it) << name;
    QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier,
                      it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint());
  }
  void type(const QString& text) {
    for (QChar c : text) {
      QTest::sendKeyEvent(QTest::Press, &window_, Qt::Key_unknown, QString(c), Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, &window_, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
  // On the home screen, with a session the backend knows in the secure store; the sign-in
  // screen gone once faded out. Gives the token.
  QString expectHome() {
    EXPECT_TRUE(waitFor([&] { return shell_->signedIn(); }));
    const QString token = store_->secureValue(QStringLiteral("token")).value_or(QString());
    EXPECT_FALSE(token.isEmpty());
    EXPECT_TRUE(sessionWorks(*backend_, token));
    EXPECT_TRUE(waitFor([&] {
      const auto it = store_.secure().data.find(QStringLiteral("quarlo.token"));
      return it != store_.secure().data.end() && it->second == token;
    }));
    EXPECT_TRUE(waitFor([&] { return item("homeScreen") && item("homeScreen")->isVisible() && !item("signInScreen"); }));
    return token;
  }

  app::PageRegistry pages_;
  std::unique_ptr<app::AppShell> shell_;
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

TEST_F(ThroughShell, MessengerEndsOnTheHomeScreen) {
  // By keyboard alone: Tab reaches the tabs first, then the button, and Enter presses it.
  QTest::keyClick(&window_, Qt::Key_Tab);
  ASSERT_TRUE(item("tabTelegram")->hasActiveFocus());
  for (int i = 0; i < 3 && !item("telegramButton")->hasActiveFocus(); ++i) QTest::keyClick(&window_, Qt::Key_Tab);
  ASSERT_TRUE(item("telegramButton")->hasActiveFocus());
  QTest::keyClick(&window_, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return model().hasLink(); }));
  const QString nonce = QUrl(model().webLink()).query().section('=', 1);
  ASSERT_EQ(backend_->request("GET", "/dev/confirm?nonce=" + nonce).status, 200);
  clock_.advance(SignInModel::kPollMs);
  expectHome();
  // The screen's poll went with it.
  EXPECT_EQ(clock_.activeTimers(), 0);
}

TEST_F(ThroughShell, EmailEndsOnTheHomeScreen) {
  click("tabEmail");
  click("emailField");
  type("home@example.com");
  click("emailButton");
  ASSERT_TRUE(waitFor([&] { return model().codeSent(); }));
  type(backend_->awaitLog("e-mail code for home@example\\.com: (\\d{6})\\s"));
  click("emailButton");
  expectHome();
}

TEST_F(ThroughShell, InvitationEndsOnTheHomeScreen) {
  const auto start = backend_->request("POST", "/vb/login/start").json();
  const QString nonce = QString::fromStdString(start.value("nonce", ""));
  ASSERT_EQ(backend_->request("POST", "/dev/confirm?nonce=" + nonce).status, 200);
  const QByteArray owner =
      QByteArray::fromStdString(backend_->request("GET", "/vb/login/check?nonce=" + nonce).json().value("token", ""));
  const QString code = QString::fromStdString(
      backend_->request("POST", "/vb/api/invite", "{}", {{"x-session", owner}}).json().value("code", ""));
  ASSERT_EQ(code.size(), 8);

  click("tabInvite");
  type(code.toLower());
  click("inviteButton");
  EXPECT_NE(expectHome(), QString::fromUtf8(owner));
}

}  // namespace
}  // namespace quarlo::account::test
