// The screen in both window widths: the column at most 440 pixels wide and centred, three equal
// tabs, a QR code that still reads in the narrow window. With QUARLO_SCREENSHOTS=DIR it also
// saves what it looked at (app/account/tests/screenshots.sh fills docs/app/ that way).
#include <QDir>

#include "screen_harness.h"
#include "zbar_decode.h"

namespace quarlo::account::test {
namespace {

class Layout : public SignInFixture<::testing::TestWithParam<QSize>> {
 protected:
  void save(Screen& s, const QString& what) {
    const QString dir = qEnvironmentVariable("QUARLO_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    const QString file = QDir(dir).filePath(QStringLiteral("signin-%1-%2.png").arg(what).arg(GetParam().width()));
    app::test::spin(300);  // let the busy spinner and fades settle into a typical frame
    EXPECT_TRUE(s.picture().save(file)) << file.toStdString();
  }
  QRectF sceneRect(Screen& s, const char* name) {
    QQuickItem* item = s.find(name);
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }
};

TEST_P(Layout, ColumnTabsAndTheThreeFormsFitTheWindow) {
  const QSize size = GetParam();
  Screen s(services(), size);
  ASSERT_TRUE(s.ok());
  const qreal column = std::min<qreal>(440, size.width() - 40);

  const QRectF tabs = sceneRect(s, "tabs");
  EXPECT_DOUBLE_EQ(tabs.width(), column);
  EXPECT_NEAR(tabs.center().x(), size.width() / 2.0, 0.5);
  const QRectF a = sceneRect(s, "tabTelegram"), b = sceneRect(s, "tabEmail"), c = sceneRect(s, "tabInvite");
  EXPECT_DOUBLE_EQ(a.width(), b.width());
  EXPECT_DOUBLE_EQ(b.width(), c.width());
  EXPECT_LE(c.right(), tabs.right() + 0.5);

  // The column stays where it is while its states change: the title does not move when the QR
  // code appears, nor on the e-mail tab below.
  const QRectF title = sceneRect(s, "title");
  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink() && s.shown("qrBlock"); }));
  app::test::spin(50);
  EXPECT_EQ(sceneRect(s, "title"), title);
  // Every line of text in the column starts at its left edge, the QR code's caption too.
  EXPECT_EQ(s.find("qrCaption")->property("horizontalAlignment").toInt(), int(Qt::AlignLeft));
  EXPECT_EQ(sceneRect(s, "qrCaption").left(), tabs.left());
  const QRectF square = sceneRect(s, "qrSquare");
  EXPECT_EQ(square.size(), QSizeF(204, 204));
  EXPECT_NEAR(square.center().x(), size.width() / 2.0, 0.5);
  EXPECT_EQ(decodeQr(s.picture("qrSquare")), s.model().webLink().toStdString());
  save(s, "telegram-qr");

  // The messenger attempt keeps the screen busy; a new screen starts from nothing running.
  Screen e(services(), size);
  e.click("tabEmail");
  EXPECT_EQ(sceneRect(e, "title"), title);
  // A button's label is one line when the button is wider than it.
  for (const char* button : {"emailButton", "telegramButton"}) {
    QQuickItem* label = e.find(button)->findChild<QQuickItem*>(QStringLiteral("actionLabel"));
    ASSERT_TRUE(label) << button;
    if (!e.find(button)->isVisible()) continue;
    EXPECT_EQ(label->property("lineCount").toInt(), 1) << button;
    EXPECT_EQ(e.find(button)->height(), 52) << button;
  }
  e.click("emailField");
  e.type("ivan@example.com");
  e.click("emailButton");
  ASSERT_TRUE(waitFor([&] { return e.model().codeSent(); }));
  e.type("4821");
  EXPECT_LE(sceneRect(e, "emailButton").right(), size.width());
  EXPECT_TRUE(e.shown("otherEmail"));
  save(e, "email-code-sent");

  e.click("tabInvite");
  e.type("k7m2");
  e.click("inviteButton");
  EXPECT_TRUE(e.shown("message"));
  const QRectF message = sceneRect(e, "message");
  EXPECT_LE(message.width(), column + 0.5);
  save(e, "invite-hint");
}

INSTANTIATE_TEST_SUITE_P(WideAndNarrow, Layout, ::testing::Values(QSize(1100, 720), QSize(420, 760)),
                         [](const auto& info) { return info.param.width() > 760 ? "Wide" : "Narrow"; });

}  // namespace
}  // namespace quarlo::account::test
