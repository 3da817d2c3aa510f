#pragma once
// The real sign-in screen in an offscreen window, talking to a real devbackend, with a clock
// the test moves and a link opener that records. Items are found by object name and driven
// with real mouse and key events.
#include <memory>
#include <string>

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include "account/sign_in_model.h"
#include "appcore/app_services.h"
#include "devbackend_process.h"
#include "loaded_store.h"
#include "look_setup.h"
#include "manual_clock.h"
#include "recording_link_opener.h"

// Readable failure output for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlo::account::test {

using app::test::DevBackendProcess;
using app::test::ManualClock;
using app::test::waitFor;

// Receives the screen's tokens; outlives the screen, so a late delivery would show here.
class TokenSink : public QObject {
  Q_OBJECT
 public slots:
  void take(const QString& token) { tokens << token; }

 public:
  QStringList tokens;
};

inline app::ApiSettings settingsFor(const DevBackendProcess& backend) {
  app::ApiSettings s;
  s.primaryHost = backend.host();
  s.secondaryHost = app::test::deadHost();
  s.extraTrusted = {backend.certificate()};
  return s;
}

class Screen {
 public:
  Screen(app::AppServices& services, QSize size = QSize(1100, 720)) {
    look::addLookImportPath(engine_);
    // From the file the page registry names, with the services as the shell hands them over.
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Quarlo/Account/SignInScreen.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("services"), QVariant::fromValue<QObject*>(&services)}})));
    EXPECT_TRUE(root_) << qPrintable(component.errorString());
    if (!root_) return;
    QObject::connect(root_.get(), SIGNAL(signedIn(QString)), &sink, SLOT(take(QString)));
    window_.resize(size);
    root_->setParentItem(window_.contentItem());
    root_->setSize(size);
    window_.show();
    window_.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }

  bool ok() const { return root_ != nullptr; }
  SignInModel& model() { return *qobject_cast<SignInModel*>(root_->property("model").value<QObject*>()); }
  QQuickItem* find(const char* name) {
    auto* item = root_->findChild<QQuickItem*>(QLatin1String(name));
    EXPECT_TRUE(item) << name;
    return item;
  }
  QVariant prop(const char* item, const char* property) { return find(item)->property(property); }
  bool shown(const char* name) { return find(name)->isVisible(); }

  void click(const char* name) {
    QQuickItem* item = find(name);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
  void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(&window_, k, m); }
  // One key press and release per character, carrying the character's text.
  void type(const QString& text) {
    for (QChar c : text) {
      const QString one(c);
      const auto code = c.isLetterOrNumber() && c.unicode() < 128 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown;
      QTest::sendKeyEvent(QTest::Press, &window_, code, one, Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, &window_, code, one, Qt::NoModifier);
    }
  }
  // Empties the focused field the way a user does.
  void clearField() {
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_Backspace);
  }

  // The window as drawn, cut to one item.
  QImage picture(const char* name) {
    QQuickItem* item = find(name);
    const QImage all = window_.grabWindow();
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const qreal dpr = window_.effectiveDevicePixelRatio();
    return all.copy(QRect(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr), int(r.height() * dpr)));
  }
  QImage picture() { return window_.grabWindow(); }

  // The screen goes away as the shell drops it.
  void close() {
    root_.reset();
    window_.hide();
  }

  TokenSink sink;

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

// One devbackend for each suite; each test gets a fresh store, opener and clock, and a backend
// without ordered failures or remembered requests.
template <class Base = ::testing::Test>
class SignInFixture : public app::test::DevBackendSuite<Base> {
 protected:
  using app::test::DevBackendSuite<Base>::backend_;
  app::AppServices& services() { return services_; }

  app::test::LoadedStore store_;
  app::test::RecordingLinkOpener opener_;
  ManualClock clock_;
  app::AppServices services_{*store_, opener_, settingsFor(*backend_), clock_};
};

// The requests devbackend saw on `path`.
inline int seenCount(DevBackendProcess& b, const QString& path) { return int(b.seen(path).size()); }

// Whether a session token is one the backend knows.
inline bool sessionWorks(DevBackendProcess& b, const QString& token) {
  return b.request("GET", "/vb/api/me", {}, {{"x-session", token.toUtf8()}}).status == 200;
}

inline QString nonceOf(const QString& webLink) {
  static const QRegularExpression tv("[?&]tv=([^&]+)");
  return tv.match(webLink).captured(1);
}

}  // namespace quarlo::account::test
