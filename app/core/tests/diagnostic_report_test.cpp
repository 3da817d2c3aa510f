// The diagnostic report: every line from its facts as a table, then the whole report from a
// real controller over a scripted bridge and a loaded store.
#include <gtest/gtest.h>

#include "appcore/app_version.h"
#include "appcore/diagnostic_report.h"
#include "fake_bridge.h"
#include "loaded_store.h"
#include "manual_clock.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

// A connected status. `hs` is the age of the last handshake in seconds, not a point in time, and
// nullopt means there has been none; `rx` and `tx` are bytes.
StatusRecord up(QString mode, std::optional<QString> port, std::optional<qint64> hs, qint64 rx = 0, qint64 tx = 0) {
  StatusRecord s;
  s.on = true;
  s.mode = std::move(mode);
  s.port = std::move(port);
  s.hs = hs;
  s.rx = rx;
  s.tx = tx;
  return s;
}

// Facts with a fixed release and device; ports, fb, hint and extra keep their defaults, so a test
// sets only the ones it looks at. An empty device name gives the "не привязано" wording.
ReportFacts facts(StatusRecord status, QString device = QStringLiteral("pc-1")) {
  ReportFacts f;
  f.version = QStringLiteral("1.1.24");
  f.build = 1002;
  f.deviceName = std::move(device);
  f.status = std::move(status);
  return f;
}

// The split keeps empty parts, so a stray line feed in the report shows up as one more line in the
// size checks.
QStringList linesOf(const ReportFacts& f) { return reportText(f).split(QLatin1Char('\n')); }

// The other tests pass the release in through facts(), but BuildReadsTheStatusOnceAndTheStore gets
// the real pair, so a new release changes the numbers here and in both of its expected texts.
TEST(DiagnosticReport, TheReleasePairIsTheBuildsOne) {
  EXPECT_EQ(appVersion(), "1.1.24");
  EXPECT_EQ(appBuild(), 1002);
}

TEST(DiagnosticReport, FirstLineNamesReleasePlatformAndDevice) {
  EXPECT_EQ(linesOf(facts({}))[0], "приложение 1.1.24 (1002), windows, pc-1");
  EXPECT_EQ(linesOf(facts({}, QString()))[0], "приложение 1.1.24 (1002), windows, устройство не привязано");
}

TEST(DiagnosticReport, ChannelAndLinkLines) {
  struct Case {
    StatusRecord status;
    const char* second;
    const char* third;  // nullptr: the line after is the spare ports' one
  };
  // The age turns from seconds to whole minutes at 120 and is cut, not rounded: 179 s is still 2
  // min, and 7200 s stays 120 min as there are no hours. Traffic is rx plus tx in units of
  // 1'048'576 bytes, rounded to one decimal: 1'048'576 + 524'288 gives 1.5, and 11'485'760 is
  // about 10.95 and gives 11.0.
  const Case cases[] = {
      {{}, "не подключено", nullptr},
      {up("kiv", "51820", 59), "подключено, канал основной, порт 51820", "связь: 59 с назад, трафик 0.0 МБ"},
      {up("kiv", "51820", 119), "подключено, канал основной, порт 51820", "связь: 119 с назад, трафик 0.0 МБ"},
      {up("kiv", "51820", 120), "подключено, канал основной, порт 51820", "связь: 2 мин назад, трафик 0.0 МБ"},
      {up("kiv", "51820", 179), "подключено, канал основной, порт 51820", "связь: 2 мин назад, трафик 0.0 МБ"},
      {up("kiv", std::nullopt, std::nullopt), "подключено, канал основной, порт ?", "связь: не было, трафик 0.0 МБ"},
      {up("fb2", "443", 3, 1'048'576, 524'288), "подключено, канал запасной (fb2), порт 443",
       "связь: 3 с назад, трафик 1.5 МБ"},
      {up("fb", "443", 7200, 0, 1'572'864), "подключено, канал запасной (fb), порт 443",
       "связь: 120 мин назад, трафик 1.5 МБ"},
      {up("kiv", "1", 0, 10 * 1'048'576 + 1'000'000, 0), "подключено, канал основной, порт 1",
       "связь: 0 с назад, трафик 11.0 МБ"},
  };
  for (const Case& c : cases) {
    const QStringList lines = linesOf(facts(c.status));
    SCOPED_TRACE(c.second);
    // Stops the test before the indexing below could run past the end of a short report.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[1], c.second);
    if (c.third) EXPECT_EQ(lines[2], c.third);
    else EXPECT_TRUE(lines[2].startsWith("запасных портов: ")) << lines[2].toStdString();
  }
}

// Russian writes 1,5 with a comma, so a number formatted through the default locale would fail
// here.
TEST(DiagnosticReport, TrafficKeepsTheDecimalPointInAnyLocale) {
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  const QString text = reportText(facts(up("kiv", "1", 5, 1'572'864, 0)));
  // Put back before the check, as the default locale is shared by the whole process and would leak
  // into later tests.
  QLocale::setDefault(before);
  EXPECT_TRUE(text.contains("трафик 1.5 МБ")) << text.toStdString();
}

TEST(DiagnosticReport, ErrorAndSpareLines) {
  struct Case {
    QString err, ports, fb, hint;
    QStringList tail;  // the lines after "не подключено"
  };
  // Blank pieces between commas are not counted as ports: " 51821, " is one. The error line comes
  // before the spare ports' line, and an empty hint adds nothing.
  const Case cases[] = {
      {"", "", "", "", {"запасных портов: 0, запасной канал не выдан"}},
      {"", "51821,51822", R"({"id":"x"})", "", {"запасных портов: 2, запасной канал есть"}},
      {"", "51821", "", "fb", {"запасных портов: 1, запасной канал не выдан, подсказка fb"}},
      {"", " 51821, ", "", "", {"запасных портов: 1, запасной канал не выдан"}},
      {"нет связи со службой", "", "", "",
       {"ошибка: нет связи со службой", "запасных портов: 0, запасной канал не выдан"}},
  };
  for (const Case& c : cases) {
    StatusRecord s;
    s.err = c.err;
    ReportFacts f = facts(s);
    f.ports = c.ports;
    f.fb = c.fb;
    f.hint = c.hint;
    const QStringList lines = linesOf(f);
    SCOPED_TRACE(c.ports.toStdString() + "|" + c.hint.toStdString());
    // The exact count also catches a line too many, which comparing the tail alone would miss.
    ASSERT_EQ(lines.size(), 2 + c.tail.size());
    EXPECT_EQ(lines[1], "не подключено");
    for (qsizetype i = 0; i < c.tail.size(); ++i) EXPECT_EQ(lines[2 + i], c.tail[i]);
  }
}

TEST(DiagnosticReport, ExtraLinesCloseTheReportWithoutATrailingLineFeed) {
  ReportFacts f = facts({});
  f.extra = {"Интернет на устройстве: ok Работает", "Доступ: ok Действует"};
  const QString text = reportText(f);
  EXPECT_FALSE(text.endsWith('\n'));
  EXPECT_TRUE(text.endsWith("запасной канал не выдан\nИнтернет на устройстве: ok Работает\nДоступ: ok Действует"))
      << text.toStdString();
  EXPECT_FALSE(reportText(facts({})).endsWith('\n'));
}

// The whole report from one status read of a real controller and the stored values.
TEST(DiagnosticReport, BuildReadsTheStatusOnceAndTheStore) {
  test::ManualClock clock;
  test::LoadedStore store;
  auto bridge = std::make_shared<test::FakeBridge>();
  ConnectionController controller(bridge, *store, clock);
  const qint64 now = clock.nowSeconds();
  // The handshake is an absolute time here, so the age depends on the controller using the manual
  // clock: 125 s ago gives 2 min.
  bridge->setStatus("mode=fb2\npublic_key=ab\nendpoint=10.0.0.1:8443\nlast_handshake_time_sec=" +
                    std::to_string(now - 125) + "\nrx_bytes=1048576\ntx_bytes=524288\n");
  // Nobody waits for these writes: LocalStore changes its copy in memory at once, and the report
  // reads that.
  store->setText("ports", "51821,51822,51823");
  store->setSecureValue("fb", R"({"id":"u"})");
  store->setText("hint", "fb");
  const DiagnosticReport report(controller, *store);
  std::optional<QString> text;
  QObject context;
  report.build("pc-7", {"Защита: ok Трафик идёт через защиту"}, &context, [&](QString t) { text = t; });
  ASSERT_TRUE(test::waitFor([&] { return text.has_value(); }));
  EXPECT_EQ(*text,
            "приложение 1.1.24 (1002), windows, pc-7\n"
            "подключено, канал запасной (fb2), порт 8443\n"
            "связь: 2 мин назад, трафик 1.5 МБ\n"
            "запасных портов: 3, запасной канал есть, подсказка fb\n"
            "Защита: ok Трафик идёт через защиту");
  EXPECT_EQ(bridge->getCalls(), 1);

  // A failed status query counts as not connected; a caller that is gone gets nothing.
  bridge->setStatus("");
  // With an empty status the reason comes from the bridge's last error, while the spare ports
  // still come from the store.
  bridge->setLastError("служба не запущена");
  std::optional<QString> second;
  report.build(QString(), {}, &context, [&](QString t) { second = t; });
  ASSERT_TRUE(test::waitFor([&] { return second.has_value(); }));
  EXPECT_EQ(*second,
            "приложение 1.1.24 (1002), windows, устройство не привязано\n"
            "не подключено\n"
            "ошибка: служба не запущена\n"
            "запасных портов: 3, запасной канал есть, подсказка fb");
  bool late = false;
  {
    QObject gone;
    // Must come before build(), since only the next status query is held. The query has to run off
    // this thread, or build() would block before the gate is opened below.
    bridge->holdNextGet();
    report.build("pc-7", {}, &gone, [&](QString) { late = true; });
  }
  // Opened only after `gone` is destroyed, so the answer arrives with its receiver already
  // missing.
  bridge->releaseHeldGet();
  // Something that must not happen gives no condition to wait for, so a late callback gets 200 ms
  // to show itself.
  test::spin(200);
  EXPECT_FALSE(late);
  // The dropped answer still belongs to a running call; it ends before the controller and the
  // bridge go out of scope.
  EXPECT_TRUE(test::waitFor([&] { return controller.callsRunning() == 0; }));
}

}  // namespace
}  // namespace quarlo::app
