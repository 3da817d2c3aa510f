// What the settings and help pages show and send, from the backend's answers, as tables.
#include <gtest/gtest.h>

#include "account/settings_rules.h"

namespace quarlo::account {
namespace {

// Checks the functions that turn the backend's JSON into what the settings page shows, with no
// screen, backend or event loop. Each test hands literal JSON or plain values to one or more
// functions and compares what comes back. findDeviceConf and settingsView are tested apart: the
// first searches a whole account answer, while the second is given an account answer and a ready
// entry, or none. Malformed text makes parse throw, so a typo in a table fails its test instead of
// passing as an empty value.
Json parse(const char* text) { return Json::parse(text); }

TEST(SettingsRules, DeviceEntryIsTheLastMatchAcrossEverySubscription) {
  // The damaged parts are deliberate neighbours of the good ones: a "confs" that is text, a
  // subscription without "confs" and an entry whose name is the number 7. The search has to step
  // over them and go on, because the entry expected for pc-1 sits behind them, in the fourth
  // subscription.
  const Json me = parse(R"({"subs": [
      {"confs": [{"name": "pc-1", "label": "first"}, {"name": "pc-2", "label": "other"}]},
      {"confs": "not a list"},
      {},
      {"confs": [{"name": "pc-1", "label": "last"}, {"name": 7}]}]})");
  struct Case {
    // No name at all is an input of its own and finds nothing. The text "7" finds nothing either,
    // since the entry's name is a number and is not converted for the comparison.
    std::optional<QString> name;
    const char* label;  // nullptr: no entry
  } cases[] = {{QString("pc-1"), "last"}, {QString("pc-2"), "other"}, {QString("pc-9"), nullptr},
               {std::nullopt, nullptr}, {QString("7"), nullptr}};
  for (const Case& c : cases) {
    const std::string shown = c.name.value_or("<none>").toStdString();
    SCOPED_TRACE(shown);
    const auto conf = findDeviceConf(me, c.name);
    // An ASSERT, so a wrong result ends the test before the label is read. Past it, an entry that
    // was found implies a label that is not nullptr.
    ASSERT_EQ(conf.has_value(), c.label != nullptr);
    if (conf) {
      EXPECT_EQ((*conf)["label"], c.label);
    }
  }
  // A null "subs" and an answer that is a list rather than an object both mean no entry, not an
  // exception.
  EXPECT_FALSE(findDeviceConf(parse(R"({"subs": null})"), QString("pc-1")));
  EXPECT_FALSE(findDeviceConf(parse("[]"), QString("pc-1")));
}

TEST(SettingsRules, CardsAndTheirContentsFollowTheAnswer) {
  struct Case {
    const char* what;
    const char* me;
    // nullptr and "{}" differ: nullptr is passed on as no entry and hides the device cards, while
    // "{}" is an entry without options, which shows them with the defaults "std", false and "".
    const char* conf;  // nullptr: no entry found
    bool deviceCards, serverCard, familyCard;
    const char* dns;
    bool lan;
    const char* sites;
    // Held as text whichever form the answer uses: the number 2 gives "2", the text "3" stays "3"
    // and a missing choice gives "0", the value of the tile "Авто".
    const char* server;
    const char* accountLine;
  } cases[] = {
      {"no device entry: only server, support, family and account", R"({"servers": [{"n": 1}], "channel": "telegram"})",
       nullptr, false, true, true, "std", false, "", "0", "Вход через Telegram"},
      {"no servers at all", R"({"channel": "telegram", "name": "ann"})", R"({"opts": {"dns": "ads", "lan": true}})",
       true, false, true, "ads", true, "", "0", "Вход через Telegram: ann"},
      {"an empty server list", R"({"servers": [], "server": 2})", R"({})", true, false, true, "std", false, "", "2",
       "Вход через Telegram"},
      {"dns absent, lan not true", R"({"family": false})", R"({"opts": {"lan": "true", "direct": ["a.ru", "b.ru"]}})",
       true, false, true, "std", false, "a.ru\nb.ru", "0", "Вход через Telegram"},
      {"a family member sees no invitation", R"({"family": true, "channel": "email", "email": "a@b.c"})",
       R"({"opts": null})", true, false, false, "std", false, "", "0", "Вход по почте: a@b.c"},
      {"a channel nobody knows counts as the messenger", R"({"channel": "vk", "name": ""})", nullptr, false, false,
       true, "std", false, "", "0", "Вход через Telegram"},
      {"the chosen server in its text form", R"({"servers": [{"n": "3"}], "server": "3"})", nullptr, false, true,
       true, "std", false, "", "3", "Вход через Telegram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SettingsView v = settingsView(parse(c.me), c.conf ? std::optional<Json>(parse(c.conf)) : std::nullopt);
    EXPECT_EQ(v.deviceCards, c.deviceCards);
    EXPECT_EQ(v.serverCard, c.serverCard);
    EXPECT_EQ(v.familyCard, c.familyCard);
    EXPECT_EQ(v.dns, c.dns);
    EXPECT_EQ(v.lan, c.lan);
    EXPECT_EQ(v.sites, c.sites);
    EXPECT_EQ(v.server, c.server);
    EXPECT_EQ(v.accountLine, c.accountLine);
  }
}

TEST(SettingsRules, ServerTilesCarryTheDelayOnASecondLineOnlyWhenGiven) {
  const SettingsView v =
      settingsView(parse(R"({"servers": [{"n": 1, "ms": 42}, {"n": 2}, {"n": "7", "ms": 12.5}, {"n": 4, "ms": null}]})"),
                   std::nullopt);
  // "Авто" comes first although the answer does not list it. A null delay reads like a missing
  // one, 12.5 keeps its fraction, and a server number given as the text "7" makes the same kind of
  // tile as a numeric one.
  const QList<ChoiceTile> expected = {{"Авто", "0"},
                                      {"Сервер 1\n42 мс", "1"},
                                      {"Сервер 2", "2"},
                                      {"Сервер 7\n12.5 мс", "7"},
                                      {"Сервер 4", "4"}};
  EXPECT_EQ(v.servers, expected);
}

TEST(SettingsRules, ResultTexts) {
  // Only the e-mail row names the post; a missing channel falls back to Telegram, as in the
  // account line.
  EXPECT_EQ(ticketSentText(Json(17), parse(R"({"channel": "email"})")),
            "Обращение №17 отправлено. Ответ придёт на почту");
  EXPECT_EQ(ticketSentText(Json("A-5"), parse(R"({"channel": "telegram"})")),
            "Обращение №A-5 отправлено. Ответ придёт в Telegram");
  EXPECT_EQ(ticketSentText(Json(3), Json::object()), "Обращение №3 отправлено. Ответ придёт в Telegram");

  // The backend's own "msg" wins, and the fixed sentence stands in when there is none.
  EXPECT_EQ(serverChangedText(parse(R"({"msg": "Выбран сервер 2"})")), "Выбран сервер 2");
  EXPECT_EQ(serverChangedText(Json::object()), "Сервер выбран. Подключение обновится само");

  EXPECT_EQ(sitesText(parse(R"({"sites": ["a.ru", "b.ru"]})")), "a.ru\nb.ru");
  EXPECT_EQ(sitesText(Json::object()), "");
  EXPECT_EQ(sitesText(parse(R"({"sites": null})")), "");

  EXPECT_EQ(invitationText("https://q.example/app/", "K7M2P9QX"),
            "Приглашение в Quarlo: установите приложение https://q.example/app/ и на экране входа введите код K7M2P9QX");
}

// Length is counted in characters after trimming, not in UTF-16 units or bytes. " ab \n" trims to
// 2 and is refused. Two emoji take 4 UTF-16 units but are 2 characters, so they are refused, and
// three pass.
TEST(SettingsRules, SupportTextNeedsThreeCharactersAfterTrimming) {
  struct Case {
    const char* text;
    bool sent;
  } cases[] = {{"", false}, {"   ", false}, {" ab \n", false}, {"abc", true}, {"  ёж ", false},
               {"ёжи", true}, {"\U0001F600\U0001F600", false}, {"\U0001F600\U0001F600\U0001F600", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(supportTextLongEnough(QString::fromUtf8(c.text)), c.sent);
  }
}

TEST(SettingsRules, JsonValuesInTheirTextForm) {
  // Text comes out without the quotes that a JSON dump would add, and null becomes empty rather
  // than the word "null".
  EXPECT_EQ(jsonText(Json(17)), "17");
  EXPECT_EQ(jsonText(Json("ab")), "ab");
  EXPECT_EQ(jsonText(Json(nullptr)), "");
  EXPECT_EQ(jsonText(Json(true)), "true");
  EXPECT_EQ(jsonText(Json(2.5)), "2.5");
}

}  // namespace
}  // namespace quarlo::account
