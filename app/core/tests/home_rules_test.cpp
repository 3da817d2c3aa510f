// The home screen's and the tray's text and layout rules, as tables.
#include <gtest/gtest.h>

#include "appcore/account_card.h"
#include "appcore/home_layout.h"
#include "appcore/home_texts.h"
#include "appcore/tray_menu.h"

namespace quarlo::app {
namespace {

// Below an hour the text is minutes and seconds, both padded; from 3600 an unpadded hour is put in
// front. Hours don't roll over into days, so 100 * 3600 + 5 gives 100:00:05, and a negative span
// reads as zero.
TEST(HomeTexts, ElapsedTime) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00:00"},     {65, "01:05"},       {3599, "59:59"},        {3600, "1:00:00"},
      {3661, "1:01:01"}, {36000, "10:00:00"}, {100 * 3600 + 5, "100:00:05"}, {-3, "00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(elapsedText(seconds), text) << seconds;
}

// The rows sit on the rounding edges: 511 / 1024 is just under a half and gives 0, 512 gives 1.
// The unit follows the raw rate, not the rounded one, so 1'048'575 still reads 1024 КБ/с.
// 1'101'005 is the first whole rate above 1.05 МБ, hence 1,1. The decimal mark is a comma.
TEST(HomeTexts, Speed) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 КБ/с"},          {511, "0 КБ/с"},          {512, "1 КБ/с"},
      {1'048'575, "1024 КБ/с"}, {1'048'576, "1,0 МБ/с"}, {1'572'864, "1,5 МБ/с"},
      {1'101'005, "1,1 МБ/с"},  {10.0 * 1'048'576, "10,0 МБ/с"}, {-5, "0 КБ/с"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(speedText(rate), text) << rate;
}

// Amounts have a floor of 1 МБ, even for zero bytes. One byte short of a gigabyte rounds to 1024
// МБ without changing unit, and there is no unit above ГБ, so ten terabytes read 10240,0 ГБ.
TEST(HomeTexts, Amount) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1 МБ"},
      {1, "1 МБ"},
      {3 * 1'048'576, "3 МБ"},
      {1'073'741'823, "1024 МБ"},
      {1'073'741'824, "1,0 ГБ"},
      {1'342'177'280, "1,3 ГБ"},  // 1.25 exactly: the tie goes up
      {10'995'116'277'760, "10240,0 ГБ"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(amountText(bytes), text) << bytes;
}

// The offset is passed in seconds, so the result doesn't depend on the zone of the machine running
// the test. 1'709'251'199 is 23:59:59 UTC on 29 February 2024: at offset 0 it is still February,
// and three hours east it is already 1 March.
TEST(HomeTexts, UntilDateInTheLocalZone) {
  struct Case {
    int64_t until;
    int offset;
    const char* text;
  } const cases[] = {
      {0, 0, "до 1 января"},
      {0, 3 * 3600, "до 1 января"},
      {0, 14 * 3600, "до 1 января"},
      {0, -5 * 3600, "до 31 декабря"},  // west of UTC the first second of 1970 is still 1969
      {1'709'251'199, 0, "до 29 февраля"},
      {1'709'251'199, 3 * 3600, "до 1 марта"},
      {1'720'000'000, 0, "до 3 июля"},
  };
  for (const Case& c : cases) EXPECT_EQ(untilText(c.until, c.offset), c.text) << c.until << " " << c.offset;
  const char* months[] = {"января", "февраля", "марта", "апреля", "мая", "июня",
                          "июля", "августа", "сентября", "октября", "ноября", "декабря"};
  // Months count from 1, the array from 0. The names are in the genitive, as they follow a day
  // number.
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(monthName(m), months[m - 1]);
}

// A name that is empty or all whitespace falls back to the number given. A name with visible text
// is kept as it is, outer spaces included.
TEST(HomeTexts, DeviceLabel) {
  EXPECT_EQ(deviceLabel("", 2), "Устройство 2");
  EXPECT_EQ(deviceLabel("  \t\n", 2), "Устройство 2");
  EXPECT_EQ(deviceLabel("Ноутбук", 1), "Ноутбук");
  EXPECT_EQ(deviceLabel(" телефон ", 3), " телефон ");
}

// A fixed now makes the elapsed times exact. In the two first rows the third field changes and the
// text does not: it matters once the second field is false, where it chooses between loading and
// no access.
TEST(HomeTexts, StatusTextOfEveryRow) {
  constexpr int64_t now = 1'800'000'000;
  struct Case {
    StatusInputs in;
    const char* text;
  } const cases[] = {
      {{Link::off, true, false, false, 0, now}, "Нажмите, чтобы подключиться"},
      {{Link::off, true, true, false, 0, now}, "Нажмите, чтобы подключиться"},
      {{Link::off, false, true, false, 0, now}, "Загружаем доступ…"},
      {{Link::off, false, false, false, 0, now}, "Доступ ещё не выдан"},
      {{Link::connecting, true, false, true, now - 16, now}, "Подбираем лучший путь, это до минуты"},
      {{Link::connecting, true, false, true, now - 15, now}, "Подключаемся…"},
      // Busy before the service reports a tunnel: the 15 seconds count only for a tunnel.
      {{Link::connecting, true, false, false, now - 100, now}, "Подключаемся…"},
      {{Link::on, true, false, true, now - 5, now}, "Подключено · 00:05"},
      {{Link::on, true, false, true, now - 3600, now}, "Подключено · 1:00:00"},
      {{Link::stuck, true, false, true, now - 300, now}, "Сервер не отвечает. Проверьте интернет"},
  };
  // The hint about a longer wait needs strictly more than 15 seconds: now - 16 shows it, now - 15
  // does not. Connected rows use the same time format as elapsedText, so 3600 seconds become
  // 1:00:00.
  for (const Case& c : cases) EXPECT_EQ(statusText(c.in), c.text) << c.text;
}

TEST(HomeTexts, PillButtonAndNotice) {
  const std::tuple<Link, const char*, const char*> cases[] = {
      {Link::off, "Отключено", "ПОДКЛЮЧИТЬСЯ"},
      {Link::connecting, "Подключаемся", "ПОДКЛЮЧИТЬСЯ"},
      {Link::on, "Подключено", "ОТКЛЮЧИТЬ"},
      {Link::stuck, "Нет ответа", "ОТКЛЮЧИТЬ"},
  };
  // While connecting, the pill changes but the button keeps its connect label; a stuck link
  // already offers to disconnect.
  for (const auto& [link, pill, label] : cases) {
    EXPECT_EQ(pillText(link), pill);
    EXPECT_EQ(buttonLabel(link), label);
  }
  // hasConf, loading, statusOn -> enabled
  const std::tuple<bool, bool, bool, bool> enabled[] = {
      {true, false, false, true}, {true, true, false, false}, {false, false, false, false},
      {false, true, true, true},  {true, true, true, true},   {false, false, true, true},
  };
  // With statusOn true the button is enabled in all the listed rows, even without a configuration,
  // so a running connection can be switched off. With it false, a configuration must be present
  // and loading must be over.
  for (const auto& [conf, loading, on, want] : enabled) EXPECT_EQ(buttonEnabled(conf, loading, on), want);
  EXPECT_EQ(disabledNotice(true), "Загружаем доступ, секунду");
  EXPECT_EQ(disabledNotice(false), "Сначала выберите устройство или тариф справа");
}

// The block needs both a working link and some traffic: one nonzero count is enough when on, while
// stuck and connecting hide it whatever the counts.
TEST(HomeTexts, TrafficBlock) {
  EXPECT_TRUE(trafficVisible(Link::on, 1, 0));
  EXPECT_FALSE(trafficVisible(Link::on, 0, 0));
  EXPECT_FALSE(trafficVisible(Link::stuck, 10, 10));
  EXPECT_FALSE(trafficVisible(Link::connecting, 10, 10));
  EXPECT_EQ(trafficRatesLine(2048, 1'048'576), "↓ 2 КБ/с   ↑ 1,0 МБ/с");
  // Zero bytes appear as 1 МБ here because of the floor that the Amount test fixes.
  EXPECT_EQ(trafficAmountsLine(0, 1'073'741'824), "за сеанс 1 МБ · сегодня 1,0 ГБ");
}

TEST(HomeLayout, ColumnsAndSizes) {
  // The limit itself, 760, still belongs to one column.
  EXPECT_TRUE(twoColumns(761));
  EXPECT_FALSE(twoColumns(760));
  EXPECT_FALSE(twoColumns(320));

  struct Two {
    double height, button, emblem;
  } const two[] = {
      {600, 180, 340},           // emblem capped
      {400, 132, (400 - 132 - 130) / 0.75},
      {300, 132, 150},           // emblem raised to its minimum
      {800, 200, 340},           // button capped
      {520, 156, (520 - 156 - 130) / 0.75},
  };
  // The button is 0.3 of the height, held between 132 and 200: 520 gives 156, 400 would give 120
  // and is raised, 800 would give 240 and is cut. The emblem gets what is left after the button
  // and 130 more, divided by 0.75, held between 150 and 340: at 300 that is 38 / 0.75, about 51,
  // so 150 applies.
  for (const Two& t : two) {
    const StatusSizes s = twoColumnSizes(t.height);
    EXPECT_DOUBLE_EQ(s.buttonDiameter, t.button) << t.height;
    EXPECT_DOUBLE_EQ(s.emblemWidth, t.emblem) << t.height;
    EXPECT_DOUBLE_EQ(s.gapBelowButton, 16);
  }
  // Both sizes hit their caps here: 0.56 * 700 would be 392, well over 230.
  StatusSizes one = oneColumnSizes(700, 700, 900);
  EXPECT_DOUBLE_EQ(one.emblemWidth, 360);
  EXPECT_DOUBLE_EQ(one.buttonDiameter, 230);
  EXPECT_DOUBLE_EQ(one.gapBelowButton, 22);
  // Below the caps the emblem takes the first argument and the button 0.56 of the second, about
  // 201.6. The two arguments differ so that mixing them up would fail.
  one = oneColumnSizes(312, 360, 640);
  EXPECT_DOUBLE_EQ(one.emblemWidth, 312);
  EXPECT_DOUBLE_EQ(one.buttonDiameter, 0.56 * 360);
}

// A complete answer in which the tests vary the state. The until value is 09:46 UTC on 3 July,
// well away from midnight; devices and error keep their defaults.
AccountCardInputs answer(std::string state) {
  AccountCardInputs in;
  in.hasApp = true;
  in.state = std::move(state);
  in.hasConf = true;
  in.until = 1'720'000'000;
  in.model = "Windows · Debian";
  return in;
}

TEST(AccountCardRule, EveryState) {
  AccountCard c = accountCard(answer("ok"));
  EXPECT_EQ(c.kind, "ok");
  EXPECT_EQ(c.caption, "ВАШ ДОСТУП");
  // ASSERT rather than EXPECT: it ends the test on a wrong size, before the indexing below could
  // read past the end.
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(c.rows[0].label, "Действует");
  EXPECT_EQ(c.rows[0].value, "до 3 июля");
  EXPECT_EQ(c.rows[1].label, "Устройство");
  EXPECT_EQ(c.rows[1].value, "Windows · Debian");
  ASSERT_EQ(c.buttons.size(), 1u);
  EXPECT_EQ(c.buttons[0].label, "Продлить");
  EXPECT_EQ(c.buttons[0].icon, "bolt");
  EXPECT_EQ(c.buttons[0].action, CardAction::openPlans);
  EXPECT_FALSE(c.buttons[0].primary);

  c = accountCard(answer("wait"));
  EXPECT_EQ(c.title, "Готовим доступ");
  EXPECT_EQ(c.text, "Обычно это меньше минуты. Экран обновится сам.");
  EXPECT_TRUE(c.progress);
  EXPECT_TRUE(c.buttons.empty());

  struct Blocked {
    const char* state;
    const char* title;
    const char* text;
    const char* label;
    CardAction action;
  } const blocked[] = {
      {"paused", "Доступ заморожен", "Разморозить можно в кабинете, оставшиеся дни сохранены.", "Открыть кабинет",
       CardAction::openHome},
      {"expired", "Срок закончился", "Продлите в кабинете: доступ включится сам, ничего настраивать не нужно.",
       "Выбрать тариф", CardAction::openPlans},
      {"none", "Нет доступа", "Продлите в кабинете: доступ включится сам, ничего настраивать не нужно.",
       "Выбрать тариф", CardAction::openPlans},
  };
  // These states share one shape, a single primary button with autofocus, unlike the "ok" card,
  // whose button is not primary.
  for (const Blocked& b : blocked) {
    c = accountCard(answer(b.state));
    EXPECT_EQ(c.kind, b.state);
    EXPECT_EQ(c.title, b.title);
    EXPECT_EQ(c.text, b.text);
    ASSERT_EQ(c.buttons.size(), 1u);
    EXPECT_EQ(c.buttons[0].label, b.label);
    EXPECT_EQ(c.buttons[0].action, b.action);
    EXPECT_TRUE(c.buttons[0].primary);
    EXPECT_TRUE(c.buttons[0].autofocus);
  }

  // An unknown or empty state gives an empty kind instead of falling into one of the cards above.
  EXPECT_EQ(accountCard(answer("later")).kind, "");
  EXPECT_EQ(accountCard(answer("")).kind, "");
}

TEST(AccountCardRule, FullListsTheDevices) {
  AccountCardInputs in = answer("full");
  AccountCard c = accountCard(in);
  EXPECT_EQ(c.title, "Все места заняты");
  EXPECT_EQ(c.text, "По тарифу больше нет свободных устройств. Удалите лишнее в кабинете или возьмите тариф побольше.");
  ASSERT_EQ(c.buttons.size(), 1u);
  EXPECT_EQ(c.buttons[0].label, "Открыть кабинет");

  // Listing devices changes the text and puts one button per device before the cabinet button.
  // Blank names are numbered by their place in the list, so the second and third become 2 and 3,
  // not 1 and 2.
  in.devices = {{"Ноутбук", "pc-1"}, {" ", "pc-2"}, {"", "pc-3"}};
  c = accountCard(in);
  EXPECT_EQ(c.text, "Это устройство уже подключали файлом? Выберите его, место по тарифу не потратится.");
  ASSERT_EQ(c.buttons.size(), 4u);
  const char* labels[] = {"Ноутбук", "Устройство 2", "Устройство 3", "Открыть кабинет"};
  const char* names[] = {"pc-1", "pc-2", "pc-3", ""};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.buttons[i].label, labels[i]);
    // The device field carries the identifier of the entry to pick, not its label; the cabinet
    // button leaves it empty.
    EXPECT_EQ(c.buttons[i].device, names[i]);
    EXPECT_FALSE(c.buttons[i].primary);
  }
  EXPECT_EQ(c.buttons[1].icon, "phone");
  EXPECT_EQ(c.buttons[1].action, CardAction::pickDevice);
  EXPECT_EQ(c.buttons[3].action, CardAction::openHome);
}

// With a configuration at hand the card says that connecting is still possible; without one it
// shows the error text itself.
TEST(AccountCardRule, SyncErrorWithoutAnAnswer) {
  AccountCardInputs in;
  in.hasError = true;
  in.error = "Нет связи. Проверьте интернет и попробуйте ещё раз";
  in.hasConf = true;
  AccountCard c = accountCard(in);
  EXPECT_EQ(c.kind, "error");
  EXPECT_EQ(c.title, "Нет связи с сервером");
  EXPECT_EQ(c.text, "Подключиться можно и так: по последнему доступу. Сведения обновятся, когда появится связь.");
  ASSERT_EQ(c.buttons.size(), 1u);
  EXPECT_EQ(c.buttons[0].label, "Повторить");
  EXPECT_EQ(c.buttons[0].action, CardAction::retrySync);

  in.hasConf = false;
  EXPECT_EQ(accountCard(in).text, in.error);

  // A known answer wins over a later failure: the account card stays.
  in.hasApp = true;
  // hasError is still set from above, so this checks which of the two wins.
  in.state = "ok";
  EXPECT_EQ(accountCard(in).kind, "ok");
  // Neither an answer nor an error yet (the first sync runs): no card.
  EXPECT_EQ(accountCard(AccountCardInputs{}).kind, "");
}

TEST(TrayRules, TooltipAndMenu) {
  // STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
  EXPECT_STREQ(kTrayFirstTooltip, "Quarlo");
  EXPECT_EQ(trayTooltip(true), "Quarlo: подключено");
  EXPECT_EQ(trayTooltip(false), "Quarlo: отключено");
  // The menu keeps its four entries and their order in both states; just the label of "toggle"
  // changes, so its key stays usable for finding the action.
  for (bool connected : {false, true}) {
    const auto menu = trayMenu(connected);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].key, "open");
    EXPECT_EQ(menu[0].label, "Открыть Quarlo");
    EXPECT_EQ(menu[1].key, "toggle");
    EXPECT_EQ(menu[1].label, connected ? "Отключить" : "Подключить");
    EXPECT_TRUE(menu[2].separator);
    EXPECT_EQ(menu[3].key, "quit");
    EXPECT_EQ(menu[3].label, "Выход");
  }
}

}  // namespace
}  // namespace quarlo::app
