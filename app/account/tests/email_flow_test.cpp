// The e-mail sign-in on the real screen: the "@" check, the puzzle solved off the UI thread
// (the smallest answer, checked independently), the code, "Другая почта", puzzles that cannot
// be solved, and a search that ends with the screen.
#include <QDir>
#include <thread>

#include "account/pow_puzzle.h"
#include "account/proof_of_work.h"
#include "independent_sha.h"
#include "screen_harness.h"

namespace quarlo::account::test {
namespace {

// Threads of this process that carry the puzzle search's name.
int searchThreadsRunning() {
  int n = 0;
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == kPowThreadName) ++n;
  }
  return n;
}

class EmailFlow : public SignInFixture<> {
 protected:
  void enterAddress(Screen& s, const QString& address) {
    s.click("emailField");
    s.clearField();
    s.type(address);
  }
  QString mailedCode(const QString& address) {
    return backend_->awaitLog("e-mail code for " + QRegularExpression::escape(address.toLower()) + ": (\\d{6})\\s");
  }
};

TEST_F(EmailFlow, AddressPuzzleCodeAndSignIn) {
  Screen s(services());
  s.click("tabEmail");
  ASSERT_TRUE(s.model().emailMode());
  EXPECT_EQ(s.prop("emailButton", "label").toString(), QStringLiteral("Получить код"));
  EXPECT_FALSE(s.shown("codeField"));

  enterAddress(s, "user.example.com");
  s.click("emailButton");
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Укажите почту"));
  app::test::spin(100);
  EXPECT_EQ(seenCount(*backend_, "/vb/login/pow"), 0);

  enterAddress(s, "  User@Example.com ");
  s.key(Qt::Key_Return);  // Enter in the field presses the button
  ASSERT_TRUE(waitFor([&] { return s.model().codeSent(); }));
  EXPECT_EQ(s.prop("message", "text").toString(),
            QStringLiteral("Код отправлен на User@Example.com. Нет письма: проверьте «Спам»."));
  EXPECT_FALSE(s.prop("emailField", "enabled").toBool());
  EXPECT_EQ(s.prop("emailButton", "label").toString(), QStringLiteral("Войти"));
  EXPECT_TRUE(s.shown("otherEmail"));
  ASSERT_TRUE(waitFor([&] { return s.find("codeField")->hasActiveFocus(); }));

  // What went out: the trimmed address and the smallest answer to the puzzle it was given.
  const auto sent = backend_->seen("/vb/login/email");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = app::Json::parse(sent[0].value("body", "{}"));
  EXPECT_EQ(body.value("email", ""), "User@Example.com");
  const std::string token = body["pow"].value("token", "");
  const std::uint64_t answer = std::stoull(body["pow"].value("nonce", "x"));
  EXPECT_EQ(answer, firstIndependently(token, kDefaultPowBits));

  // A wrong code: the backend's message, and the code stays requested.
  s.type("000000");
  s.click("emailButton");
  ASSERT_TRUE(waitFor([&] { return s.prop("message", "text").toString() == QStringLiteral("Неверный код"); }));
  EXPECT_TRUE(s.model().codeSent());
  EXPECT_FALSE(s.model().busy());

  s.click("codeField");
  s.clearField();
  s.type(mailedCode("User@Example.com") + "9");  // a seventh digit does not fit
  EXPECT_EQ(s.prop("codeField", "text").toString().size(), 6);
  s.click("emailButton");
  ASSERT_TRUE(waitFor([&] { return !s.sink.tokens.isEmpty(); }));
  EXPECT_TRUE(sessionWorks(*backend_, s.sink.tokens[0]));
}

TEST_F(EmailFlow, AnotherAddressBringsBackTheFirstStep) {
  Screen s(services());
  s.click("tabEmail");
  enterAddress(s, "first@example.com");
  s.click("emailButton");
  ASSERT_TRUE(waitFor([&] { return s.model().codeSent(); }));
  s.type("123");
  s.click("otherEmail");
  EXPECT_FALSE(s.model().codeSent());
  EXPECT_FALSE(s.shown("codeField"));
  EXPECT_EQ(s.prop("codeField", "text").toString(), QString());
  EXPECT_EQ(s.prop("emailButton", "label").toString(), QStringLiteral("Получить код"));
  EXPECT_TRUE(s.prop("emailField", "enabled").toBool());
  EXPECT_FALSE(s.shown("message"));

  // "@" anywhere passes here; the rest is the backend's to judge.
  enterAddress(s, "second@");
  s.click("emailButton");
  ASSERT_TRUE(waitFor([&] { return !s.model().busy(); }));
  EXPECT_EQ(s.prop("message", "text").toString(), QStringLiteral("Проверьте адрес почты"));
  EXPECT_EQ(seenCount(*backend_, "/vb/login/email"), 2);
}

TEST_F(EmailFlow, PuzzlesNoDigestCanSatisfyAreRefused) {
  Screen s(services());
  s.click("tabEmail");
  enterAddress(s, "user@example.com");
  for (const char* bits : {"300", "-1", "257"}) {
    backend_->control("/dev/fail", {{"path", "/vb/login/pow"}, {"status", 200},
                                    {"body", std::string(R"({"token":"t","bits":)") + bits + "}"}, {"times", 1}});
    s.click("emailButton");
    ASSERT_TRUE(waitFor([&] { return !s.model().busy() && s.shown("message"); })) << bits;
    EXPECT_EQ(s.prop("message", "text").toString(), kImpossiblePuzzleMessage) << bits;
    EXPECT_FALSE(s.model().working());
  }
  EXPECT_EQ(seenCount(*backend_, "/vb/login/pow"), 3);
  EXPECT_EQ(seenCount(*backend_, "/vb/login/email"), 0);
}

TEST_F(EmailFlow, AHardPuzzleShowsWorkKeepsTheScreenAliveAndStopsWithIt) {
  // 64 zero bits: far beyond any test's patience, so only the screen's end can stop it.
  backend_->control("/dev/fail", {{"path", "/vb/login/pow"}, {"status", 200}, {"body", R"({"token":"hard","bits":64})"}});
  auto s = std::make_unique<Screen>(services());
  s->click("tabEmail");
  enterAddress(*s, "user@example.com");
  s->click("emailButton");
  ASSERT_TRUE(waitFor([&] { return s->model().working(); }));
  EXPECT_TRUE(s->shown("powProgress"));
  EXPECT_TRUE(s->prop("emailButton", "busy").toBool());
  // Every search thread up: the worker and its helpers.
  const int searchThreads = searchThreadsFor(64);
  ASSERT_TRUE(waitFor([&] { return searchThreadsRunning() == searchThreads; })) << searchThreadsRunning();

  // The UI thread is free: a tab switch is handled at once.
  s->click("tabInvite");
  EXPECT_TRUE(s->model().inviteMode());
  s->click("tabEmail");
  EXPECT_TRUE(s->shown("powProgress"));

  s->close();
  EXPECT_TRUE(waitFor([&] { return searchThreadsRunning() == 0; }, 5000)) << searchThreadsRunning() << " still searching";
  EXPECT_EQ(seenCount(*backend_, "/vb/login/email"), 0);
  EXPECT_TRUE(s->sink.tokens.isEmpty());
}

}  // namespace
}  // namespace quarlo::account::test
