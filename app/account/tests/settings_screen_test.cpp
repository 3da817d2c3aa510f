// The settings and help pages as a user reaches them: the real home screen offscreen on its
// real model, the header's buttons opening the pages through the navigator, a devbackend
// answering every call, a clock the test moves. Items by object name, real keys and clicks.
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "account/help_model.h"
#include "account/settings_model.h"
#include "account/settings_rules.h"
#include "appcore/app_version.h"
#include "home_scene.h"

// Readable failure output for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlo::account {
namespace {

using look::testing::spin;
using look::testing::waitUntil;
using testing::HomeScene;

// Drives the settings and help pages through a HomeScene with clicks and keys, then compares three
// views of the same action: the page's items, its model and the requests or tickets the backend
// recorded. A test usually prepares the backend first, opens a page from the header, waits on the
// model through waitUntil and then reads texts and request bodies. Failures and slow replies are
// ordered from the backend just before the action they are meant for. Account and server settings
// are changed on the backend itself, so several tests set them back at their end.
const QSize kWide(1100, 720);

// Adds to the signed-in fixture the shortcuts for ordering answers, reading requests and finding a
// page's model. backend_ and token_ come from the base class.
class SettingsScreenTest : public testing::SignedInTest {
 protected:
  // Taken by value, because the session is added to the object before it is sent. The ASSERT
  // leaves just this helper on a failure; the calling test runs on with the failure recorded.
  void account(Json change) {
    change["session"] = token_.toStdString();
    ASSERT_EQ(backend_->control("/dev/account", change).status, 200);
  }
  // The next "/vb/api/me" answers this body.
  void meAnswers(const Json& me) {
    // Replaces a single answer. The tests call it after startAndSync and before the page is
    // opened, which leaves it for the page's own load.
    backend_->control("/dev/fail", Json{{"path", "/vb/api/me"}, {"status", 200}, {"body", me.dump()}, {"times", 1}});
  }
  // The count covers the requests the backend remembers, so tests that look for one more request
  // take the number beforehand and compare with it.
  int seen(const char* path) { return int(backend_->seen(path).size()); }
  // With no request yet, or one without a body, this gives JSON null. Parsing runs with exceptions
  // off, so a body that is not JSON comes back as a discarded value and fails the comparison
  // instead of throwing.
  Json lastBody(const char* path) {
    const Json list = backend_->seen(path);
    return list.empty() ? Json() : Json::parse(list.back().value("body", std::string("null")), nullptr, false);
  }
  // The account's support tickets as devbackend keeps them.
  Json tickets() { return backend_->request("GET", "/dev/state").json().value("tickets", Json::array()); }

  // The scene signed in and synced, with the settings page opened by the header's button.
  std::unique_ptr<HomeScene> openSettings(QSize size = kWide) {
    auto scene = std::make_unique<HomeScene>(*backend_, size, token_);
    // The page is registered before the scene starts and before anything can navigate to it.
    if (withCheckPage_) scene->pages().add("check", QUrl::fromLocalFile(checkStub_));
    scene->startAndSync();
    scene->click("settingsButton");
    // The model is null until the page exists, so it is tested before loaded() is asked. An EXPECT
    // fits here because the function must still return a scene.
    EXPECT_TRUE(waitUntil([&] { return settings(*scene) && settings(*scene)->loaded(); }, 10000));
    spin(30);
    return scene;
  }
  // Returns nullptr while the page is closed or its model is of another type, which lets callers
  // poll it inside waitUntil. Tests ask again each time instead of keeping the pointer, since
  // closing the page takes the model out of reach.
  static SettingsModel* settings(HomeScene& s) {
    QQuickItem* page = s.item("settingsScreen");
    return page ? qobject_cast<SettingsModel*>(page->property("model").value<QObject*>()) : nullptr;
  }
  static HelpModel* help(HomeScene& s) {
    QQuickItem* page = s.item("helpScreen");
    return page ? qobject_cast<HelpModel*>(page->property("model").value<QObject*>()) : nullptr;
  }

  // A stand-in connection check page, so the pages' "Проверить связь" has somewhere to go.
  void withCheckPage() {
    // The file object is local, so it is flushed and closed when the function returns, before any
    // scene reads the page from disk.
    QFile stub(stubDir_.path() + "/Check.qml");
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    stub.write("import QtQuick\nRectangle { objectName: 'checkStub'; color: 'black'\n"
               " property QtObject services; property QtObject home; property QtObject navigator }\n");
    checkStub_ = stub.fileName();
    // Only openSettings looks at this flag. A test that builds its HomeScene itself has to add
    // checkStub_ to the pages on its own.
    withCheckPage_ = true;
  }

  // Deletes the directory and the stub page in it when the fixture is destroyed, so the path in
  // checkStub_ holds for the whole test.
  QTemporaryDir stubDir_;
  QString checkStub_;
  bool withCheckPage_ = false;
};

// A user scrolls a control into view before clicking it; moving the focus there does that.
void press(HomeScene& scene, const char* name) {
  scene.focus(name);
  // Gives the scroll time to finish. A click computed earlier would aim at a position the control
  // is still leaving.
  spin(300);
  scene.click(name);
}

// The lines of a support request's "diag": the report's own, none of the check's rows.
void expectReportOnly(const Json& diag, const QString& deviceName) {
  // diag has to be text before get can read it, and the line count is checked before the lines are
  // indexed. These ASSERTs return from this helper alone, not from the test that called it.
  ASSERT_TRUE(diag.is_string());
  const QStringList lines = QString::fromStdString(diag.get<std::string>()).split('\n');
  ASSERT_GE(lines.size(), 3);
  // Three lines are certain: the application, the connection state and the spare ports. A fourth
  // may stand between the last two, so the ports are looked for in the last line rather than at a
  // fixed index.
  ASSERT_LE(lines.size(), 4);
  // An empty device name is not printed as a gap: the line then ends in "устройство не привязано".
  EXPECT_EQ(lines[0], QStringLiteral("приложение %1 (%2), windows, %3")
                          .arg(app::appVersion())
                          .arg(app::appBuild())
                          .arg(deviceName.isEmpty() ? QStringLiteral("устройство не привязано") : deviceName));
  EXPECT_EQ(lines[1], "не подключено");
  EXPECT_TRUE(lines.last().startsWith("запасных портов: ")) << lines.last().toStdString();
  // Every label is tried against every line with its colon, so a row of the connection check would
  // be caught wherever it stood.
  for (const char* row : {"Интернет на устройстве", "Связь с Quarlo", "Доступ", "Подключение", "Защита"})
    for (const QString& line : lines) EXPECT_FALSE(line.startsWith(QString::fromUtf8(row) + ":")) << line.toStdString();
}

TEST_F(SettingsScreenTest, CardsFollowTheAccountAsTheBackendDescribesIt) {
  struct Case {
    const char* what;
    // A function rather than a finished body, because the device name that must appear in the
    // answer is known only after the scene has synced.
    std::function<Json(const QString& device)> me;  // nullptr: devbackend's own answer
    // The cards expected to show. The loop below walks all seven names, so a card left out here is
    // asserted to be hidden.
    std::vector<const char*> cards;
    const char* dns;
    bool lan;
    const char* account;
  };
  const std::vector<Case> cases = {
      {"devbackend's account, e-mail channel", nullptr,
       {"deviceCard", "protectionCard", "serverCard", "sitesCard", "supportCard", "familyCard", "accountCard"}, "std",
       false, "Вход по почте: ann@example.org"},
      {"no entry of this device; no servers; a family member",
       [](const QString&) { return Json{{"subs", Json::array()}, {"family", true}, {"channel", "telegram"}}; },
       {"supportCard", "accountCard"}, "std", false, "Вход через Telegram"},
      {"dns absent, lan not true, the last entry wins",
       [](const QString& d) {
         // Two subscriptions hold an entry with this device's name. The first sets dns to "kids",
         // the second has no dns and a lan that is the text "yes". The expected "std" and an off
         // switch show that the last entry is used alone: nothing is filled in from the first, and
         // text does not count as true.
         return Json{{"subs", {{{"confs", {{{"name", d.toStdString()}, {"label", "old"}, {"opts", {{"dns", "kids"}}}}}}},
                               {{"confs", {{{"name", d.toStdString()}, {"label", "ноут"}, {"opts", {{"lan", "yes"}}}}}}}}},
                     {"servers", {{{"n", 1}}}},
                     {"name", "ann"}};
       },
       {"deviceCard", "protectionCard", "serverCard", "sitesCard", "supportCard", "familyCard", "accountCard"}, "std",
       false, "Вход через Telegram: ann"},
  };
  // Set before the loop because the first case reads the backend's own answer; the other two
  // replace that answer for one load.
  account({{"channel", "email"}, {"email", "ann@example.org"}, {"family", false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scene for each case, so no page or loaded answer carries over from the one before.
    auto scene = std::make_unique<HomeScene>(*backend_, kWide, token_);
    scene->startAndSync();
    // Ordered between the sync and the click: the name is known by now, and the page has not asked
    // for the account yet.
    if (c.me) meAnswers(c.me(scene->home().deviceName()));
    scene->click("settingsButton");
    ASSERT_TRUE(waitUntil([&] { return settings(*scene) && settings(*scene)->loaded(); }, 10000));
    spin(30);
    for (const char* card : {"deviceCard", "protectionCard", "serverCard", "sitesCard", "supportCard", "familyCard",
                             "accountCard"}) {
      // Names are compared through QByteArray, by content; comparing the two const char pointers
      // would compare addresses.
      const bool wanted = std::find_if(c.cards.begin(), c.cards.end(), [&](const char* n) { return QByteArray(n) == card; }) != c.cards.end();
      EXPECT_EQ(scene->shows(card), wanted) << card;
    }
    // Read in every case, including the one where the protection card is hidden. The tiles exist
    // there too and carry the default choice.
    EXPECT_TRUE(scene->item(QStringLiteral("dnsChoice_") + c.dns)->property("selected").toBool());
    EXPECT_EQ(scene->item("lanSwitch")->property("checked").toBool(), c.lan);
    EXPECT_EQ(scene->text("accountLine"), c.account);
    EXPECT_EQ(scene->text("versionLine"), "Версия приложения " + app::appVersion());
  }
}

TEST_F(SettingsScreenTest, WithoutABoundDeviceOnlyTheAccountWideCardsShow) {
  // This state leaves the account signed in but without a device. The ASSERT below on the empty
  // name confirms that before the cards are judged.
  account({{"state", "none"}});
  auto scene = std::make_unique<HomeScene>(*backend_, kWide, token_);
  scene->startAndSync();
  ASSERT_EQ(scene->home().deviceName(), "") << "no device name";
  scene->click("settingsButton");
  ASSERT_TRUE(waitUntil([&] { return settings(*scene) && settings(*scene)->loaded(); }, 10000));
  spin(30);
  // serverCard appears in neither list, because it depends on the servers in the answer and not on
  // the device.
  for (const char* card : {"deviceCard", "protectionCard", "sitesCard"}) EXPECT_FALSE(scene->shows(card)) << card;
  for (const char* card : {"supportCard", "familyCard", "accountCard"}) EXPECT_TRUE(scene->shows(card)) << card;
  EXPECT_TRUE(scene->item("checkButton")->hasActiveFocus()) << "without device cards the keyboard starts at the check";
  account({{"state", "ok"}});
}

TEST_F(SettingsScreenTest, ServerTilesWithAndWithoutDelayAndTheChangeReloads) {
  // The servers are set before the scene exists, so the page's first load already carries them:
  // one with a delay and one without.
  backend_->control("/dev/peer", Json{{"public_key", "cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU="},
                                      {"servers", {{{"n", 1}, {"ms", 42}}, {{"n", 2}}}}});
  auto scene = openSettings();
  auto label = [&](const char* tile) {
    for (QQuickItem* child : scene->item(tile)->childItems())
      if (child->objectName() == "label") return child->property("text").toString();
    return QString("<none>");
  };
  EXPECT_EQ(label("serverChoice_0"), "Авто");
  EXPECT_EQ(label("serverChoice_1"), "Сервер 1\n42 мс");
  EXPECT_EQ(label("serverChoice_2"), "Сервер 2");
  EXPECT_TRUE(scene->item("serverChoice_0")->property("selected").toBool()) << "no chosen server: Авто";

  // Taken after the first load is complete, so the check further down counts just the load that
  // follows the change.
  const int loads = seen("/vb/api/me");
  scene->click("serverChoice_2");
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy(); }, 10000));
  // The number 2, not the text "2": JSON equality tells them apart, although the tile itself keeps
  // its value as text.
  EXPECT_EQ(lastBody("/vb/api/server"), (Json{{"n", 2}}));
  EXPECT_EQ(scene->text("snackText"), "Выбран сервер 2. Подключение обновится само");
  EXPECT_EQ(seen("/vb/api/me"), loads + 1) << "the change loads the account again";
  EXPECT_TRUE(scene->item("serverChoice_2")->property("selected").toBool());
  // The snack bar goes after its four seconds.
  scene->clock().advance(PageModel::kSnackMs);
  EXPECT_EQ(settings(*scene)->snack(), "");
  backend_->control("/dev/peer", Json{{"public_key", "cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU="}});
}

TEST_F(SettingsScreenTest, ProtectionModeIsSentAtOnceResyncsAndAFailedSaveKeepsTheChoice) {
  auto scene = openSettings();
  const QString device = scene->home().deviceName();
  // Counted before the click, since the wait below needs to see a sync newer than the ones from
  // the start.
  const int syncs = seen("/vb/api/app");
  scene->click("dnsChoice_ads");
  // Read straight after the click with no waiting, so the choice must be set in the click itself
  // and not from the reply.
  EXPECT_EQ(settings(*scene)->dns(), "ads") << "the choice shows before the answer";
  // Both conditions are needed: the save has ended and a new sync has reached the backend. Either
  // alone could hold before the other.
  ASSERT_TRUE(waitUntil([&] { return seen("/vb/api/app") > syncs && !settings(*scene)->busy(); }, 10000));
  // A save carries the whole set of options, so the untouched lan goes along with the changed dns.
  EXPECT_EQ(lastBody("/vb/api/opts"),
            (Json{{"name", device.toStdString()}, {"dns", "ads"}, {"lan", false}, {"app", true}}));
  EXPECT_EQ(scene->text("snackText"), "Сохранено. Подключение обновится само за пару секунд");

  // The switch the same way; then a failed save keeps what the user chose.
  scene->focus("lanSwitch");
  scene->key(Qt::Key_Space);
  // The last body still has lan false from the dns save, so waiting for true tells the new request
  // from the old one.
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy() && lastBody("/vb/api/opts").value("lan", false); }, 10000));
  // Ordered after the previous save is over; otherwise that one could use up the single failure.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/opts"}, {"status", 500}, {"error", "база недоступна"}, {"times", 1}});
  scene->click("dnsChoice_kids");
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy(); }, 10000));
  EXPECT_EQ(scene->text("snackText"), "база недоступна");
  // The tile the user picked stays selected although the backend refused it: the page does not
  // fall back to "ads", the last value that was saved.
  EXPECT_TRUE(scene->item("dnsChoice_kids")->property("selected").toBool());
}

TEST_F(SettingsScreenTest, WhileARequestRunsTheChoicesTakeNoInputAndTheSendingButtonsAreBusy) {
  auto scene = openSettings();
  // The reply is held for 1500 ms. The checks during the request include one press with its 300 ms
  // scroll, so they fit while it is still open.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/label"}, {"status", 200}, {"body", "{}"}, {"stall_ms", 1500},
                                      {"times", 1}});
  press(*scene, "saveNameButton");
  // Without this the checks below could run on an idle page and mean nothing.
  ASSERT_TRUE(settings(*scene)->busy());
  for (const char* button : {"saveNameButton", "saveSitesButton", "sendSupportButton", "inviteButton"})
    EXPECT_TRUE(scene->item(button)->property("busy").toBool()) << button;
  EXPECT_TRUE(scene->item("signOutButton")->property("interactive").toBool()) << "Выйти is never busy";
  // Compared at the end of the test, when the request is over, so a save that was merely postponed
  // would show up as well.
  const int saves = seen("/vb/api/opts");
  scene->click("dnsChoice_kids");
  press(*scene, "lanSwitch");
  // The tile and the switch keep their old values: the click and the press were dropped, not
  // stored for later.
  EXPECT_EQ(settings(*scene)->dns(), "std");
  EXPECT_FALSE(settings(*scene)->lan());
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy(); }, 10000));
  EXPECT_EQ(scene->text("snackText"), "Название сохранено");
  EXPECT_EQ(seen("/vb/api/opts"), saves);
}

TEST_F(SettingsScreenTest, NameAndSitesAsTheBackendStoredThem) {
  auto scene = openSettings();
  scene->focus("nameField");
  scene->type("  Ноутбук  ");
  press(*scene, "saveNameButton");
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy(); }, 10000));
  // The name goes out trimmed, unlike the list of sites below, which is sent with its blank lines
  // and spaces.
  EXPECT_EQ(lastBody("/vb/api/label").value("label", ""), "Ноутбук");

  scene->focus("sitesFieldInput");
  scene->type("Bank.example.ru\n\n\nhttps://shop.example/path\n  bank.example.ru  ");
  press(*scene, "saveSitesButton");
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy(); }, 10000));
  EXPECT_EQ(lastBody("/vb/api/direct").value("sites", ""),
            "Bank.example.ru\n\n\nhttps://shop.example/path\n  bank.example.ru  ") << "sent exactly as typed";
  // The field now shows the stored list in place of the typed one. The four lines with text and
  // blanks became two: "Bank.example.ru" and its padded repeat merged in lower case, and the
  // address lost its scheme and path.
  EXPECT_EQ(scene->item("sitesFieldInput")->property("text").toString(), "bank.example.ru\nshop.example");
  EXPECT_EQ(scene->text("snackText"), "Сохранено. Заработает в течение пары минут");
}

TEST_F(SettingsScreenTest, SupportRequestNeedsThreeCharactersAndCarriesTheReport) {
  auto scene = openSettings();
  scene->focus("supportFieldInput");
  // Four characters typed, but two after trimming, so the request is refused.
  scene->type(" ab ");
  press(*scene, "sendSupportButton");
  // Read without waiting: the refusal comes from the page itself, before any request.
  EXPECT_EQ(scene->text("snackText"), "Опишите вопрос");
  EXPECT_FALSE(settings(*scene)->busy());
  // Leaves time for a request sent by mistake to reach the backend before they are counted.
  spin(200);
  EXPECT_EQ(seen("/vb/api/support"), 0);

  // Three characters are enough.
  scene->focus("supportFieldInput");
  // Edits what is already there: " ab " loses its last space and gains a "c", giving " abc". The
  // ticket then holds "abc", so the text is trimmed before it is stored.
  scene->key(Qt::Key_End);
  scene->key(Qt::Key_Backspace);
  scene->type("c");
  press(*scene, "sendSupportButton");
  // The request reaches the backend before its answer reaches the page, so the test waits for both
  // before it reads the ticket and the cleared field.
  ASSERT_TRUE(waitUntil([&] { return seen("/vb/api/support") == 1 && !settings(*scene)->busy(); }, 10000));
  const Json ticket = tickets().back();
  EXPECT_EQ(ticket.value("text", ""), "abc");
  EXPECT_EQ(ticket.value("app", Json()), Json(true));
  expectReportOnly(ticket.value("diag", Json()), scene->home().deviceName());
  EXPECT_EQ(scene->item("supportFieldInput")->property("text").toString(), "") << "a sent text leaves the field";
  // The number is taken from the stored ticket, because how many came earlier depends on the tests
  // that ran before.
  EXPECT_EQ(scene->text("snackText"),
            QStringLiteral("Обращение №%1 отправлено. Ответ придёт в Telegram").arg(ticket.value("ticket", 0)));

  // A failed request keeps the text.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/support"}, {"status", 503}, {"error", "поддержка спит"}, {"times", 1}});
  // The field was emptied by the successful request, so the text typed here is the whole content
  // compared below.
  scene->focus("supportFieldInput");
  scene->type("ещё раз");
  press(*scene, "sendSupportButton");
  // The error text itself is awaited, since the bar may still show the message of the request
  // before.
  ASSERT_TRUE(waitUntil([&] { return scene->text("snackText") == "поддержка спит"; }, 10000));
  EXPECT_EQ(scene->item("supportFieldInput")->property("text").toString(), "ещё раз");
}

TEST_F(SettingsScreenTest, FirstTicketOnEmailReadsItsNumberAndThePostChannel) {
  // A backend of its own, so this is its first ticket: 17.
  app::test::DevBackendProcess fresh;
  ASSERT_TRUE(fresh.running());
  // token_ belongs to the shared backend, so this one needs a sign-in of its own.
  const QString token = testing::signIn(fresh);
  fresh.control("/dev/account", Json{{"session", token.toStdString()}, {"channel", "email"}, {"email", "a@b.c"}});
  // Declared after the backend, so it is destroyed first and the backend outlives the scene that
  // talks to it.
  HomeScene scene(fresh, kWide, token);
  scene.startAndSync();
  scene.click("settingsButton");
  ASSERT_TRUE(waitUntil([&] { return settings(scene) && settings(scene)->loaded(); }, 10000));
  spin(30);
  scene.focus("supportFieldInput");
  scene.type("не грузит");
  press(scene, "sendSupportButton");
  // Any message ends the wait, an error included; the comparison below then shows which one it
  // was.
  ASSERT_TRUE(waitUntil([&] { return !settings(scene)->snack().isEmpty(); }, 10000));
  EXPECT_EQ(scene.text("snackText"), "Обращение №17 отправлено. Ответ придёт на почту");
}

TEST_F(SettingsScreenTest, InvitationCopiesTheTextShowsTheCodeAndStaysBusyUntilDone) {
  auto scene = openSettings();
  // A known marker in the clipboard, so text left there by an earlier test cannot pass for the
  // result.
  QGuiApplication::clipboard()->setText("before");
  press(*scene, "inviteButton");
  ASSERT_TRUE(waitUntil([&] { return scene->shows("inviteCode"); }, 10000));
  const QString code = scene->text("inviteCode");
  // Eight characters from A to Z and 2 to 9; the digits 0 and 1 are not allowed.
  EXPECT_TRUE(QRegularExpression("^[A-Z2-9]{8}$").match(code).hasMatch()) << code.toStdString();
  // The expected text is built from the code on the screen, so the dialog and the clipboard have
  // to agree on the same code.
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            invitationText(QStringLiteral("https://%1/app/").arg(backend_->host()), code));
  const QFont font = scene->item("inviteCode")->property("font").value<QFont>();
  EXPECT_EQ(font.family(), "PlexMono");
  EXPECT_EQ(font.pixelSize(), 28);
  EXPECT_DOUBLE_EQ(font.letterSpacing(), 6);
  EXPECT_EQ(scene->text("dialogTitle"), "Код приглашения");
  EXPECT_TRUE(settings(*scene)->busy()) << "busy until the dialog closes";
  EXPECT_TRUE(scene->item("dialogButton")->hasActiveFocus());
  // Escape closes the dialog, not the page.
  scene->key(Qt::Key_Escape);
  // Closing the dialog also ends the busy state, which the invitation holds beyond its reply. The
  // navigator still being on "settings" shows that one Escape closed one layer.
  EXPECT_FALSE(scene->shows("inviteCode"));
  EXPECT_FALSE(settings(*scene)->busy());
  EXPECT_EQ(scene->home().navigator()->current(), "settings");
  EXPECT_TRUE(scene->item("inviteButton")->hasActiveFocus()) << "the keyboard is back on Пригласить";
  // The code is the backend's: a relative signs in with it.
  EXPECT_EQ(backend_->request("POST", "/vb/login/invite", QByteArray(("{\"code\":\"" + code + "\"}").toUtf8())).status, 200);

  // A failed invitation copies nothing and opens no dialog.
  QGuiApplication::clipboard()->setText("before");
  backend_->control("/dev/fail", Json{{"path", "/vb/api/invite"}, {"status", 429}, {"error", "не так часто"}, {"times", 1}});
  press(*scene, "inviteButton");
  ASSERT_TRUE(waitUntil([&] { return !settings(*scene)->busy(); }, 10000));
  EXPECT_EQ(scene->text("snackText"), "не так часто");
  // The marker set before the press is still there, so the failure did not touch the clipboard.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_FALSE(scene->shows("inviteCode"));
}

TEST_F(SettingsScreenTest, ClosingThePageDuringTheInvitationStillCopiesButOpensNoDialog) {
  auto scene = openSettings();
  QGuiApplication::clipboard()->setText("before");
  // A fixed link and code make the whole invitation text known in advance, and the 800 ms delay
  // leaves time to close the page first.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/invite"}, {"status", 200}, {"stall_ms", 800}, {"times", 1},
                                      {"body", R"({"link":"https://q.example/app/","code":"K7M2P9QX"})"}});
  press(*scene, "inviteButton");
  // The reply is still held back at this point, so Escape meets the page and not a dialog.
  scene->key(Qt::Key_Escape);
  EXPECT_EQ(scene->home().navigator()->depth(), 0);
  // The page is closed and its model no longer reachable, so the clipboard is what the test can
  // wait on.
  ASSERT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() != "before"; }, 10000));
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            "Приглашение в Quarlo: установите приложение https://q.example/app/ и на экране входа введите код K7M2P9QX");
  // Gives a late dialog a chance to appear before its absence is checked.
  spin(100);
  EXPECT_EQ(scene->item("inviteCode"), nullptr);
  EXPECT_EQ(scene->item("settingsScreen"), nullptr);
}

TEST_F(SettingsScreenTest, ResultsAfterThePageClosedChangeNothing) {
  auto scene = openSettings();
  // The delay of 600 ms outlasts the click on the back button, and the 900 ms spin further down
  // outlasts the delay, so the reply arrives after the page has closed and before the checks.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/label"}, {"status", 200}, {"body", "{}"}, {"stall_ms", 600},
                                      {"times", 1}});
  press(*scene, "saveNameButton");
  scene->click("backButton");
  EXPECT_EQ(scene->home().navigator()->depth(), 0);
  spin(900);
  EXPECT_EQ(scene->item("settingsScreen"), nullptr);
  // The success message of the abandoned save must not surface on the home screen.
  EXPECT_FALSE(scene->shows("snack"));
  // Opened again, the page loads again.
  const int loads = seen("/vb/api/me");
  scene->click("settingsButton");
  ASSERT_TRUE(waitUntil([&] { return settings(*scene) && settings(*scene)->loaded(); }, 10000));
  EXPECT_EQ(seen("/vb/api/me"), loads + 1);
  // The save cut off by the closing leaves no busy state on the newly opened page.
  EXPECT_FALSE(settings(*scene)->busy());
}

TEST_F(SettingsScreenTest, AFailedFirstLoadKeepsTheProgressIndicator) {
  backend_->control("/dev/fail", Json{{"path", "/vb/api/me"}, {"status", 500}, {"error", "нет базы"}});
  HomeScene scene(*backend_, kWide, token_);
  scene.startAndSync();
  scene.click("settingsButton");
  // Waits for the error text rather than for loaded(), because the load fails here and
  // openSettings would run into its time limit.
  ASSERT_TRUE(waitUntil([&] { return settings(scene) && settings(scene)->snack() == "нет базы"; }, 10000));
  EXPECT_TRUE(scene.shows("loadSpinner"));
  // The cards stay hidden: without an answer there is nothing to fill them with, so the error
  // appears over the spinner.
  EXPECT_FALSE(scene.shows("settingsFlick"));
}

TEST_F(SettingsScreenTest, SignOutClosesThePageFirstThenEndsTheSession) {
  auto scene = openSettings();
  // A value no depth can have, so a signal that never came is told apart from one that came at
  // depth 0.
  int depthAtSignOut = -1;
  // The depth is recorded at the moment of the signal. Reading it after the wait could not tell
  // whether the page closed before or after the session ended.
  QObject::connect(scene->home().account(), &app::AccountState::signedOut, [&] {
    depthAtSignOut = scene->home().navigator()->depth();
  });
  press(*scene, "signOutButton");
  // Checked with no waiting after the press; the end of the session is awaited separately below.
  EXPECT_EQ(scene->home().navigator()->depth(), 0) << "the page closes at once";
  ASSERT_TRUE(waitUntil([&] { return scene->signedOut() == 1; }, 10000));
  EXPECT_EQ(depthAtSignOut, 0);
  // Signing out also removes the stored token, so nothing is left to sign in with at the next
  // start.
  EXPECT_FALSE(scene->store()->secureValue("token").has_value());
  EXPECT_FALSE(testing::signIn(*backend_).isEmpty());  // the backend still answers others
  EXPECT_EQ(seen("/vb/logout"), 1);
}

TEST_F(SettingsScreenTest, CheckButtonsOfBothPagesOpenTheCheckPageOnTop) {
  // Has to come first: it writes the stub and fills checkStub_, which the page registration below
  // reads.
  withCheckPage();
  auto scene = std::make_unique<HomeScene>(*backend_, kWide, token_);
  scene->pages().add("check", QUrl::fromLocalFile(checkStub_));
  scene->startAndSync();
  for (const char* page : {"settingsButton", "helpButton"}) {
    SCOPED_TRACE(page);
    scene->click(page);
    // The two pages name this button differently. item gives nullptr until the page exists, which
    // keeps the wait going.
    ASSERT_TRUE(waitUntil([&] { return scene->item(QByteArray(page) == "helpButton" ? "helpCheckButton" : "checkButton"); }, 10000));
    // Only the settings page has a load to wait for; the help page is ready once its button
    // exists.
    if (QByteArray(page) == "settingsButton") {
      ASSERT_TRUE(waitUntil([&] { return settings(*scene)->loaded(); }, 10000));
    }
    spin(30);
    // Remembered so that the first Escape can be checked to return to this very page and not to
    // the home screen.
    const QString under = scene->home().navigator()->current();
    press(*scene, QByteArray(page) == "helpButton" ? "helpCheckButton" : "checkButton");
    EXPECT_EQ(scene->home().navigator()->current(), "check");
    // Depth 2 means that the check lies on top of the page instead of replacing it. The two
    // Escapes below then take off one layer each.
    EXPECT_EQ(scene->home().navigator()->depth(), 2);
    EXPECT_TRUE(scene->shows("checkStub"));
    scene->key(Qt::Key_Escape);
    EXPECT_EQ(scene->home().navigator()->current(), under);
    scene->key(Qt::Key_Escape);
    EXPECT_EQ(scene->home().navigator()->depth(), 0);
    ASSERT_TRUE(scene->focused());
    // With the pages gone the focus must be outside their stack; left inside it, key presses would
    // go to nothing visible.
    EXPECT_FALSE(scene->focusInside("pageStack"));
  }
}

TEST_F(SettingsScreenTest, KeyboardAloneReachesEveryControlInOrderAndEscapeCloses) {
  // One server makes two tiles, "Авто" and server 1, which is why the expected order below holds
  // serverChoice_0 and serverChoice_1.
  backend_->control("/dev/peer", Json{{"public_key", "cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU="},
                                      {"servers", {{{"n", 1}, {"ms", 42}}}}});
  auto scene = std::make_unique<HomeScene>(*backend_, kWide, token_);
  scene->startAndSync();
  // Opened by keyboard from this button, which is also where the focus has to return at the end.
  scene->focus("settingsButton");
  scene->key(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return settings(*scene) && settings(*scene)->loaded(); }, 10000));
  spin(50);
  ASSERT_TRUE(scene->focusInside("settingsScreen")) << "the page takes the keyboard";
  EXPECT_EQ(scene->focused()->objectName(), "nameField") << "the first field holds the focus";
  // Starts after nameField, which already has the focus, so the 14 Tab presses lead to the 14
  // names. Tab must leave the multi-line fields too: saveSitesButton follows sitesFieldInput in
  // the list.
  const QStringList expected = {"saveNameButton", "dnsChoice_std", "dnsChoice_ads", "dnsChoice_kids", "lanSwitch",
                                "serverChoice_0", "serverChoice_1", "sitesFieldInput", "saveSitesButton",
                                "checkButton", "supportFieldInput", "sendSupportButton", "inviteButton",
                                "signOutButton"};
  QStringList visited;
  for (int i = 0; i < expected.size(); ++i) {
    scene->key(Qt::Key_Tab);
    spin(300);  // the scroll to the focused control
    QQuickItem* f = scene->focused();
    ASSERT_TRUE(f);
    visited << f->objectName();
    // The control's rectangle in window coordinates, taken after the scroll. Its top and bottom
    // both have to lie within the 720 of height, so a control that is half visible fails.
    const QRectF r = f->mapRectToScene(QRectF(0, 0, f->width(), f->height()));
    EXPECT_GE(r.top(), 0) << visited.last().toStdString();
    EXPECT_LE(r.bottom(), kWide.height()) << visited.last().toStdString() << " is out of view";
  }
  EXPECT_EQ(visited, expected);
  // Escape from inside a text field closes the page too, and the home screen has the keyboard.
  scene->focus("sitesFieldInput");
  scene->key(Qt::Key_Escape);
  // One Escape is enough even from inside the field; the field must not swallow it.
  EXPECT_EQ(scene->home().navigator()->depth(), 0);
  EXPECT_EQ(scene->focused(), scene->item("settingsButton")) << "the keyboard is back where the page was opened";
  backend_->control("/dev/peer", Json{{"public_key", "cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU="}});
}

// ---- The help page ----

TEST_F(SettingsScreenTest, HelpRefusesBlankTextSendsTheReportAndStaysSent) {
  auto scene = std::make_unique<HomeScene>(*backend_, kWide, token_);
  scene->startAndSync();
  scene->click("helpButton");
  // The help page has no load to wait for, so its model existing is enough.
  ASSERT_TRUE(waitUntil([&] { return help(*scene) != nullptr; }));
  spin(30);
  EXPECT_EQ(scene->focused()->objectName(), "helpFieldInput") << "the page opens ready to type";
  // Blanks alone count as empty here. Unlike the settings page, the refusal asks for a few words.
  scene->type("   ");
  press(*scene, "helpSendButton");
  EXPECT_EQ(scene->text("snackText"), "Напишите пару слов о проблеме");
  EXPECT_FALSE(help(*scene)->busy());
  spin(200);
  EXPECT_EQ(seen("/vb/api/support"), 0);

  // A failure keeps the form and the text.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/support"}, {"status", 500}, {"error", "сбой"}, {"times", 1}});
  scene->focus("helpFieldInput");
  // The blanks from the first try were never cleared, yet the ticket checked below holds the text
  // without them.
  scene->type("не открываются каналы");
  press(*scene, "helpSendButton");
  // Both are awaited, because the button has to be free again before the second press.
  ASSERT_TRUE(waitUntil([&] { return scene->text("snackText") == "сбой" && !help(*scene)->busy(); }, 10000));
  EXPECT_TRUE(scene->shows("helpField"));

  // Pressed again without typing. The ticket below holding the full text shows that the failure
  // left it in the field.
  press(*scene, "helpSendButton");
  ASSERT_TRUE(waitUntil([&] { return help(*scene)->sent(); }, 10000));
  EXPECT_TRUE(scene->shows("sentLine"));
  EXPECT_FALSE(scene->shows("helpField"));
  EXPECT_FALSE(scene->shows("helpSendButton"));
  const Json ticket = tickets().back();
  EXPECT_EQ(ticket.value("text", ""), "не открываются каналы");
  expectReportOnly(ticket.value("diag", Json()), scene->home().deviceName());

  // Opened again, the form is back.
  scene->key(Qt::Key_Escape);
  // The sent state belongs to one opening of the page; the second opening starts with an empty
  // form state again.
  scene->click("helpButton");
  ASSERT_TRUE(waitUntil([&] { return help(*scene) != nullptr; }));
  spin(30);
  EXPECT_TRUE(scene->shows("helpField"));
}

TEST_F(SettingsScreenTest, AReportWithoutABoundDeviceSaysSo) {
  account({{"state", "none"}});
  auto scene = std::make_unique<HomeScene>(*backend_, kWide, token_);
  scene->startAndSync();
  ASSERT_EQ(scene->home().deviceName(), "");
  scene->click("helpButton");
  ASSERT_TRUE(waitUntil([&] { return help(*scene) != nullptr; }));
  spin(30);
  scene->focus("helpFieldInput");
  scene->type("нет доступа");
  press(*scene, "helpSendButton");
  ASSERT_TRUE(waitUntil([&] { return help(*scene)->sent(); }, 10000));
  // The empty name makes the helper expect "устройство не привязано" in the report's first line.
  expectReportOnly(tickets().back().value("diag", Json()), QString());
  account({{"state", "ok"}});
}

// ---- Both widths ----

// Each page in a wide and a narrow window: the column at most 560 wide and inside the window,
// every shown card as wide as the column. With QUARLO_SCREENSHOT_DIR set the pictures go there.
TEST_F(SettingsScreenTest, BothWidthsLayOutEveryPage) {
  // Sets the flag for the scenes made by openSettings; the scenes built by hand further down add
  // the stub themselves.
  withCheckPage();
  // Empty when the variable is not set. The layout checks run either way, and just the pictures
  // and the waiting for them are skipped.
  const QString dir = qEnvironmentVariable("QUARLO_SCREENSHOT_DIR");
  auto save = [&](HomeScene& scene, const QString& name) {
    if (dir.isEmpty()) return;
    spin(300);  // fades and scrolls end
    EXPECT_TRUE(scene.save(QDir(dir).filePath(name + ".png"))) << name.toStdString();
  };
  auto checkColumn = [](HomeScene& scene, const char* column, int width) {
    QQuickItem* c = scene.item(column);
    ASSERT_TRUE(c);
    // 560 at most, or the window less 48. At 1100 the window would allow 1052, so the column is
    // 560; at 420 it is 372.
    EXPECT_DOUBLE_EQ(c->width(), std::min(560.0, width - 48.0));
    const QRectF r = c->mapRectToScene(QRectF(0, 0, c->width(), c->height()));
    EXPECT_GE(r.left(), 0);
    EXPECT_LE(r.right(), width);
    for (QQuickItem* card : c->childItems()) {
      // Hidden cards and items without height are passed over, since their width says nothing
      // about what the user sees.
      if (card->isVisible() && card->height() > 0) {
        EXPECT_DOUBLE_EQ(card->width(), c->width()) << card->objectName().toStdString();
      }
    }
  };
  backend_->control("/dev/peer", Json{{"public_key", "cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU="},
                                      {"servers", {{{"n", 1}, {"ms", 42}}, {{"n", 2}, {"ms", 87}}, {{"n", 3}}}}});
  account({{"channel", "telegram"}, {"name", "ann_k"}, {"family", false}});
  // Much taller than the 720 used elsewhere, so that far more of the page fits into one picture.
  for (const QSize size : {QSize(1100, 1750), QSize(420, 2100)}) {
    const QString w = QString::number(size.width());
    SCOPED_TRACE(w.toStdString());
    auto scene = openSettings(size);
    checkColumn(*scene, "settingsColumn", size.width());
    save(*scene, "settings-all-" + w);
    // The invitation dialog over the page.
    press(*scene, "inviteButton");
    ASSERT_TRUE(waitUntil([&] { return scene->shows("inviteCode"); }, 10000));
    QQuickItem* panel = scene->item("dialogPanel");
    // At 420 the panel may be 388 wide at most, which leaves 32 of the window uncovered.
    EXPECT_LE(panel->width(), size.width() - 32.0);
    // The wide picture of the dialog is taken at 720 high and the size is put back afterwards; the
    // narrow scene keeps its height and saves no dialog picture.
    if (size.width() == 1100) {
      scene->resize(QSize(1100, 720));
      save(*scene, "settings-invitation-1100");
      scene->resize(size);
    }
    scene->key(Qt::Key_Escape);
  }
  backend_->control("/dev/peer", Json{{"public_key", "cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU="}});

  // The fewest cards: no device entry, no servers, a family member.
  {
    // Built by hand because the ordered answer has to fall between the sync and the opening, which
    // openSettings does in one go.
    auto scene = std::make_unique<HomeScene>(*backend_, QSize(1100, 720), token_);
    scene->pages().add("check", QUrl::fromLocalFile(checkStub_));
    scene->startAndSync();
    meAnswers(Json{{"subs", Json::array()}, {"family", true}, {"channel", "email"}, {"email", "ann@example.org"}});
    scene->click("settingsButton");
    ASSERT_TRUE(waitUntil([&] { return settings(*scene) && settings(*scene)->loaded(); }, 10000));
    checkColumn(*scene, "settingsColumn", 1100);
    save(*scene, "settings-minimal-1100");
  }
  for (const QSize size : {QSize(1100, 720), QSize(420, 820)}) {
    const QString w = QString::number(size.width());
    auto scene = std::make_unique<HomeScene>(*backend_, size, token_);
    scene->pages().add("check", QUrl::fromLocalFile(checkStub_));
    scene->startAndSync();
    scene->click("helpButton");
    // Nothing is pressed until the help page exists; focus and typing need its field.
    ASSERT_TRUE(waitUntil([&] { return help(*scene) != nullptr; }));
    scene->focus("helpFieldInput");
    scene->type("Не открываются каналы на ноутбуке");
    save(*scene, "help-" + w);
    press(*scene, "helpSendButton");
    ASSERT_TRUE(waitUntil([&] { return help(*scene)->sent(); }, 10000));
    // The sending is tested at both widths, but the view after it is saved at the narrow one
    // alone.
    if (size.width() == 420) save(*scene, "help-sent-420");
  }
}

}  // namespace
}  // namespace quarlo::account
