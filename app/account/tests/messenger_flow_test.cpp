// The messenger sign-in on the real screen: the start call, the link, the QR code read back by
// zbar, the 2-second poll on a clock the test moves, its failures, its 5-minute end, a new
// attempt, late replies and no network.
#include <QThread>

#include "screen_harness.h"
#include "zbar_decode.h"

namespace quarlo::account::test {
namespace {

const QString kConfirmInBot = QStringLiteral("В боте нажмите «Да, войти». Приложение откроет доступ само.");

class MessengerFlow : public SignInFixture<> {
 protected:
  // Moves the clock one poll period and waits for the check it started, if any, to end.
  void tick(Screen& s, qint64 ms = SignInModel::kPollMs) {
    clock_.advance(ms);
    ASSERT_TRUE(waitFor([&] { return !s.model().pollInFlight(); }));
  }
  QStringList checkedNonces() {
    QStringList nonces;
    for (const auto& r : backend_->seen("/vb/login/check"))
      nonces << QString::fromStdString(r["query"].value("nonce", ""));
    return nonces;
  }
  // The user's phone: opens the QR code's address and follows its "Да, войти".
  void confirmOnPhone(const QString& scanned) {
    const QUrl url(scanned);
    const auto page = backend_->request("GET", url.path() + "?" + url.query());
    ASSERT_EQ(page.status, 200);
    static const QRegularExpression href("href=\"https://[^/]+(/dev/confirm\\?nonce=[^\"]+)\"");
    const QString confirm = href.match(QString::fromUtf8(page.body)).captured(1);
    ASSERT_FALSE(confirm.isEmpty()) << page.body.toStdString();
    ASSERT_EQ(backend_->request("GET", confirm).status, 200);
  }
};

TEST_F(MessengerFlow, BotLinkQrCodeAndPollEndWithTheToken) {
  Screen s(services());
  ASSERT_TRUE(s.ok());
  // Nothing runs and no code shows until the user presses.
  EXPECT_FALSE(s.shown("qrBlock"));
  EXPECT_EQ(seenCount(*backend_, "/vb/login/start"), 0);

  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink(); }));
  EXPECT_TRUE(s.prop("telegramButton", "busy").toBool());
  EXPECT_EQ(s.prop("message", "text").toString(), kConfirmInBot);
  ASSERT_EQ(opener_.opened.size(), 1);
  EXPECT_TRUE(opener_.opened[0].contains("/dev/bot?start=")) << opener_.opened[0].toStdString();

  // The code on the screen, read by an outside decoder, is the web sign-in address.
  ASSERT_TRUE(waitFor([&] { return s.shown("qrBlock"); }));
  const QString nonce = nonceOf(s.model().webLink());
  const std::string scanned = decodeQr(s.picture("qrSquare"));
  EXPECT_EQ(scanned, ("https://" + backend_->host() + "/lk?tv=" + nonce).toStdString());
  EXPECT_EQ(s.picture("qrCode").size(), QSize(180, 180));

  // The first check comes 2 seconds after the start; null means not yet.
  clock_.advance(1999);
  EXPECT_EQ(seenCount(*backend_, "/vb/login/check"), 0);
  tick(s, 1);
  EXPECT_EQ(checkedNonces(), QStringList{nonce});
  EXPECT_TRUE(s.model().polling());

  // A server error is waited out like a pending answer.
  backend_->control("/dev/fail", {{"path", "/vb/login/check"}, {"status", 500}, {"times", 1}});
  tick(s);
  EXPECT_TRUE(s.model().polling());
  EXPECT_EQ(s.prop("message", "text").toString(), kConfirmInBot);

  // Another tab neither stops the poll nor frees the busy buttons.
  s.click("tabEmail");
  EXPECT_TRUE(s.model().emailMode());
  EXPECT_FALSE(s.shown("message"));
  EXPECT_TRUE(s.prop("emailButton", "busy").toBool());

  confirmOnPhone(QString::fromStdString(scanned));
  tick(s);
  ASSERT_TRUE(waitFor([&] { return !s.sink.tokens.isEmpty(); }));
  EXPECT_TRUE(sessionWorks(*backend_, s.sink.tokens[0]));
  EXPECT_FALSE(s.model().polling());
  EXPECT_EQ(checkedNonces().size(), 3);
  // One attempt signs in once: no further checks.
  tick(s, 10000);
  EXPECT_EQ(checkedNonces().size(), 3);
  EXPECT_EQ(s.sink.tokens.size(), 1);
}

TEST_F(MessengerFlow, TheScreenOpensWithTheKeyboardOnTheMessengerButton) {
  Screen s(services());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(waitFor([&] { return s.find("telegramButton")->hasActiveFocus(); })) << "nothing has the keyboard";
  s.key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink(); }));
  EXPECT_EQ(seenCount(*backend_, "/vb/login/start"), 1);
}

TEST_F(MessengerFlow, GoneStopsWithTheServersMessageAndANewPressStartsAfresh) {
  Screen s(services());
  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink(); }));
  const QString first = nonceOf(s.model().webLink());

  backend_->control("/dev/fail", {{"path", "/vb/login/check"}, {"status", 410}, {"error", "Вход устарел, нажмите ещё раз"}, {"times", 1}});
  tick(s);
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Вход устарел, нажмите ещё раз"));
  EXPECT_FALSE(s.model().busy());
  EXPECT_FALSE(s.model().polling());
  EXPECT_TRUE(s.shown("qrBlock"));  // the code stays
  tick(s, 20000);
  EXPECT_EQ(checkedNonces(), QStringList{first});

  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink() && nonceOf(s.model().webLink()) != first; }));
  const QString second = nonceOf(s.model().webLink());
  ASSERT_TRUE(waitFor([&] { return decodeQr(s.picture("qrSquare")).find(second.toStdString()) != std::string::npos; }));
  tick(s);
  tick(s);
  EXPECT_EQ(checkedNonces(), (QStringList{first, second, second}));
  EXPECT_EQ(opener_.opened.size(), 2);
}

TEST_F(MessengerFlow, FiveMinutesHideTheCodeAndAPressStartsANewNonce) {
  Screen s(services());
  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink(); }));
  const QString first = nonceOf(s.model().webLink());
  tick(s);
  // To 4 min 58 s: still polling (one check at a time, however many ticks passed meanwhile).
  tick(s, 296000);
  EXPECT_TRUE(s.model().polling());
  EXPECT_TRUE(s.shown("qrBlock"));
  EXPECT_EQ(checkedNonces().size(), 2);

  tick(s);  // 5 min 0 s
  EXPECT_FALSE(s.model().polling());
  EXPECT_FALSE(s.model().busy());
  EXPECT_FALSE(s.shown("qrBlock"));
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Время вышло, нажмите ещё раз"));
  EXPECT_EQ(checkedNonces().size(), 2);

  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink(); }));
  EXPECT_NE(nonceOf(s.model().webLink()), first);
  EXPECT_TRUE(s.shown("qrBlock"));
  EXPECT_TRUE(s.model().polling());
}

TEST_F(MessengerFlow, RepliesAfterTheScreenIsGoneChangeNothing) {
  Screen s(services());
  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.model().hasLink(); }));
  // The user confirmed, but the answer is slow and the screen goes first.
  confirmOnPhone("https://" + backend_->host() + "/lk?tv=" + nonceOf(s.model().webLink()));
  backend_->control("/dev/fail", {{"path", "/vb/login/check"}, {"status", 200}, {"body", R"({"token":"late"})"},
                                  {"stall_ms", 600}, {"times", 1}});
  clock_.advance(SignInModel::kPollMs);
  ASSERT_TRUE(s.model().pollInFlight());
  s.close();
  app::test::spin(1200);
  clock_.advance(10 * SignInModel::kPollMs);
  app::test::spin(200);
  EXPECT_TRUE(s.sink.tokens.isEmpty());
  EXPECT_EQ(clock_.activeTimers(), 0);
}

TEST_F(MessengerFlow, NoNetworkAtAllSaysSo) {
  app::ApiSettings nowhere;
  nowhere.primaryHost = app::test::deadHost();
  nowhere.secondaryHost = app::test::deadHost();
  app::AppServices offline(*store_, opener_, nowhere, clock_);
  Screen s(offline);
  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return !s.model().busy() && s.shown("message"); }, 30000));
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Нет связи. Проверьте интернет и попробуйте ещё раз"));
  EXPECT_FALSE(s.shown("qrBlock"));
  EXPECT_TRUE(opener_.opened.isEmpty());
}

TEST_F(MessengerFlow, ServerErrorOfTheStartIsShownUnchanged) {
  backend_->control("/dev/fail", {{"path", "/vb/login/start"}, {"status", 429}, {"error", "Слишком часто, подождите минуту"}, {"times", 1}});
  Screen s(services());
  s.click("telegramButton");
  ASSERT_TRUE(waitFor([&] { return s.shown("message"); }));
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Слишком часто, подождите минуту"));
  EXPECT_FALSE(s.model().busy());
  EXPECT_FALSE(s.model().polling());
}

}  // namespace
}  // namespace quarlo::account::test
