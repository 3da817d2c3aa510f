// The invitation code on the real screen: typed in lower case with a hyphen and a blank, sent
// as eight capitals; too short is refused with the hint and nothing sent.
#include "account/invite_code.h"
#include "screen_harness.h"

namespace quarlo::account::test {
namespace {

class InviteFlow : public SignInFixture<> {
 protected:
  // A relative's invitation: an account signs in through the bot and makes one.
  QString invitationCode() {
    const auto start = backend_->request("POST", "/vb/login/start").json();
    const QString nonce = QString::fromStdString(start.value("nonce", ""));
    EXPECT_EQ(backend_->request("POST", "/dev/confirm?nonce=" + nonce).status, 200);
    const auto check = backend_->request("GET", "/vb/login/check?nonce=" + nonce).json();
    const QByteArray session = QByteArray::fromStdString(check.value("token", ""));
    const auto invite = backend_->request("POST", "/vb/api/invite", "{}", {{"x-session", session}}).json();
    return QString::fromStdString(invite.value("code", ""));
  }
};

TEST_F(InviteFlow, TypedLooselySentAsEightCapitals) {
  const QString code = invitationCode();
  ASSERT_EQ(code.size(), kInviteCodeLength);
  backend_->control("/dev/requests/clear", app::Json::object());

  Screen s(services());
  s.click("tabInvite");
  ASSERT_TRUE(waitFor([&] { return s.find("inviteField")->hasActiveFocus(); }));

  // Seven: the hint, nothing sent.
  s.type(code.left(7).toLower());
  EXPECT_EQ(s.prop("inviteField", "text").toString(), code.left(7));  // capitals as typed
  s.click("inviteButton");
  EXPECT_EQ(s.prop("message", "text").toString(), kInviteCodeHint);
  app::test::spin(100);
  EXPECT_EQ(seenCount(*backend_, "/vb/login/invite"), 0);

  // A ninth letter does not fit.
  s.click("inviteField");
  s.clearField();
  s.type((code + "Z").toLower());
  EXPECT_EQ(s.prop("inviteField", "text").toString(), code);

  // Lower case, a hyphen in the middle and a blank at the end: accepted.
  s.clearField();
  s.type(code.left(4).toLower() + "-" + code.mid(4).toLower() + " ");
  s.click("inviteButton");
  ASSERT_TRUE(waitFor([&] { return !s.sink.tokens.isEmpty(); }));
  EXPECT_TRUE(sessionWorks(*backend_, s.sink.tokens[0]));
  const auto sent = backend_->seen("/vb/login/invite");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(app::Json::parse(sent[0].value("body", "{}")), (app::Json{{"code", code.toStdString()}}));
}

TEST_F(InviteFlow, AnUnknownCodeShowsTheBackendsMessage) {
  Screen s(services());
  s.click("tabInvite");
  s.type("zzzz9999");
  s.key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !s.model().busy() && s.shown("message"); }));
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Код не найден или уже использован"));
  EXPECT_TRUE(s.sink.tokens.isEmpty());
}

TEST_F(InviteFlow, TabsTakeTheKeyboardAndChoosingOneClearsTheMessage) {
  Screen s(services());
  s.click("tabInvite");
  s.click("inviteButton");
  EXPECT_EQ(s.prop("message", "text").toString(), kInviteCodeHint);

  // From the field, Shift+Tab reaches the tabs; arrows move between them, Enter chooses.
  s.key(Qt::Key_Backtab);
  ASSERT_TRUE(s.find("tabInvite")->hasActiveFocus());
  s.key(Qt::Key_Left);
  ASSERT_TRUE(s.find("tabEmail")->hasActiveFocus());
  EXPECT_TRUE(s.model().inviteMode());  // focus alone chooses nothing
  s.key(Qt::Key_Return);
  EXPECT_TRUE(s.model().emailMode());
  EXPECT_FALSE(s.shown("message"));
  s.key(Qt::Key_Left);
  s.key(Qt::Key_Space);
  EXPECT_FALSE(s.model().emailMode());
  EXPECT_FALSE(s.model().inviteMode());
  EXPECT_TRUE(s.shown("telegramButton"));
}

}  // namespace
}  // namespace quarlo::account::test
