// The home screen's real QML offscreen, on its real model: a devbackend for the account, a
// scripted bridge for the tunnel, a clock the test moves. Items are found by their object
// names; keys and clicks go through the window.
#include <span>

#include <QDir>

#include "home_scene.h"

namespace quarlo::account {
namespace {

using look::testing::spin;
using look::testing::waitUntil;
using testing::HomeScene;
using testing::tunnelStatus;

// The width picks the layout: 1100 is above the 760 limit, so the button and the cards stand side
// by side.
const QSize kWide(1100, 720);
const QSize kNarrow(700, 820);

using HomeScreenTest = testing::SignedInTest;

TEST_F(HomeScreenTest, AStoredConfigurationWithASyncRunningKeepsTheButtonDisabled) {
  // The sync's answer is held back, so loading lasts.
  backend_->control("/dev/fail", app::Json{{"path", "/vb/api/app"}, {"stall_ms", 2500}, {"status", 200},
                                           {"body", R"({"state":"wait"})"}, {"times", 1}});
  HomeScene scene(*backend_, kWide, token_);
  // start() rather than startAndSync(), which would wait until loading is over. The checks up to
  // the key press have to fit into the 2500 ms of real time that the answer is stalled.
  scene.home().start();
  ASSERT_TRUE(scene.home().account()->loading());
  EXPECT_FALSE(scene.home().buttonEnabled());
  EXPECT_EQ(scene.text("statusText"), "Нажмите, чтобы подключиться");
  ASSERT_TRUE(scene.item("connectButton")->hasActiveFocus());

  // The disabled button still takes the press: it makes no call to the bridge, but explains itself
  // in a notice and hands the focus to the cards.
  scene.key(Qt::Key_Return);
  EXPECT_TRUE(scene.bridge().onCalls().empty());
  EXPECT_EQ(scene.text("noticeText"), "Загружаем доступ, секунду");
  // The text is set at once while the notice may still be fading in, hence the wait.
  EXPECT_TRUE(waitUntil([&] { return scene.shows("notice"); }));
  EXPECT_TRUE(scene.focusInside("cardColumn"));

  // The notice goes after four seconds.
  scene.clock().advance(app::HomeScreen::kNoticeMs - 1);
  EXPECT_EQ(scene.home().notice(), "Загружаем доступ, секунду");
  // Checks the exact limit: at kNoticeMs - 1 the text is still there, and one more millisecond
  // removes it. Real time spent waiting above does not count, as the notice runs on the manual
  // clock.
  scene.clock().advance(1);
  EXPECT_EQ(scene.home().notice(), "");
}

TEST_F(HomeScreenTest, WithoutAccessThePressPointsAtTheCards) {
  // No "times" here, so a repeated sync would get the same answer.
  backend_->control("/dev/fail", app::Json{{"path", "/vb/api/app"}, {"status", 200}, {"body", R"({"state":"none"})"}});
  // The stored configuration is left out because a press with one could connect, as the
  // failed-sync test below shows.
  HomeScene scene(*backend_, kWide, token_, /*withConf=*/false);
  scene.startAndSync();
  EXPECT_EQ(scene.text("statusText"), "Доступ ещё не выдан");
  // The card's primary button took the focus when it showed; back to the button and press.
  EXPECT_TRUE(scene.focusInside("accountCard"));
  scene.key(Qt::Key_Left);
  ASSERT_TRUE(scene.item("connectButton")->hasActiveFocus());
  scene.key(Qt::Key_Space);
  // With nothing to connect to, the press leads the user on: a notice, and the focus back on the
  // card's button.
  EXPECT_EQ(scene.home().notice(), "Сначала выберите устройство или тариф справа");
  EXPECT_TRUE(scene.item("cardButton0")->hasActiveFocus());
}

TEST_F(HomeScreenTest, AfterAFailedSyncTheErrorCardShowsAndTheButtonWorks) {
  // The rule has no "times", so it also answers the sync of the second scene below.
  backend_->control("/dev/fail", app::Json{{"path", "/vb/api/app"}, {"status", 500}, {"error", "сбой базы"}});
  HomeScene scene(*backend_, kWide, token_);
  scene.startAndSync();
  EXPECT_EQ(scene.text("cardTitle"), "Нет связи с сервером");
  EXPECT_EQ(scene.text("cardText"),
            "Подключиться можно и так: по последнему доступу. Сведения обновятся, когда появится связь.");
  EXPECT_EQ(scene.item("cardButton0")->property("label").toString(), "Повторить");
  EXPECT_TRUE(scene.home().buttonEnabled());

  scene.click("connectButton");
  ASSERT_TRUE(waitUntil([&] { return scene.bridge().onCalls().size() == 1; }));
  // The bridge has taken the call but its status reports no handshake yet, so the link stays at
  // "connecting".
  EXPECT_EQ(scene.home().link(), "connecting");

  // Without a stored configuration the card reads the sync's error itself.
  HomeScene bare(*backend_, kWide, token_, /*withConf=*/false);
  // The same 500 answer reads differently here: with nothing stored there is no last access to
  // offer, so the backend's own text is shown.
  bare.startAndSync();
  EXPECT_EQ(bare.text("cardText"), "сбой базы");
}

TEST_F(HomeScreenTest, EveryAccountStateShowsItsCard) {
  HomeScene scene(*backend_, kWide, token_);
  scene.startAndSync();  // a fresh account: access "ok" with this device
  EXPECT_EQ(scene.text("cardCaption"), "ВАШ ДОСТУП");
  // The row's label is reached as the first item among its object children, in contrast to item(),
  // which walks the visual tree.
  EXPECT_EQ(scene.item("cardRow0")->findChildren<QQuickItem*>().value(0)->property("text").toString(), "Действует");
  EXPECT_TRUE(scene.text("cardRowValue0").startsWith("до "));
  // The part after the dot is the osVersion that HomeScene puts into the options.
  EXPECT_EQ(scene.text("cardRowValue1"), "Windows · Debian 12");
  EXPECT_EQ(scene.item("cardButton0")->property("label").toString(), "Продлить");
  EXPECT_TRUE(scene.home().buttonEnabled());

  // A null button means that the loop does not check the buttons, not that the card has none:
  // "full" has two, checked after the loop. Keep "full" last, because those later checks work on
  // the card it leaves on screen.
  struct Case {
    const char* state;
    const char* title;
    const char* text;
    const char* button;
  } const cases[] = {
      {"wait", "Готовим доступ", "Обычно это меньше минуты. Экран обновится сам.", nullptr},
      {"paused", "Доступ заморожен", "Разморозить можно в кабинете, оставшиеся дни сохранены.", "Открыть кабинет"},
      {"expired", "Срок закончился", "Продлите в кабинете: доступ включится сам, ничего настраивать не нужно.",
       "Выбрать тариф"},
      {"none", "Нет доступа", "Продлите в кабинете: доступ включится сам, ничего настраивать не нужно.",
       "Выбрать тариф"},
      {"full", "Все места заняты", "Это устройство уже подключали файлом? Выберите его, место по тарифу не потратится.",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    scene.setAccess(c.state, token_);
    // The new state reaches the card through this sync, so it must follow setAccess().
    scene.syncNow();
    EXPECT_EQ(scene.text("cardTitle"), c.title);
    EXPECT_EQ(scene.text("cardText"), c.text);
    if (c.button) {
      QQuickItem* b = scene.item("cardButton0");
      ASSERT_TRUE(b);
      EXPECT_EQ(b->property("label").toString(), c.button);
      EXPECT_TRUE(b->property("primary").toBool());
      // The one thing to do takes the focus when it shows.
      EXPECT_TRUE(waitUntil([&] { return b->hasActiveFocus(); }, 2000));
    }
  }
  // The card on screen is still the one for "full", which waits for a choice and shows no
  // progress.
  EXPECT_TRUE(scene.shows("cardProgress") == false);
  // "full": this device (its label blank) to take over, then the account page.
  EXPECT_EQ(scene.item("cardButton0")->property("label").toString(), "Устройство 1");
  EXPECT_EQ(scene.item("cardButton1")->property("label").toString(), "Открыть кабинет");

  // Taking the device over: the buttons are busy while the sync runs, then access is back.
  scene.setAccess("ok", token_);
  // Busy lasts only while the sync runs, so looking at the card at intervals could miss it. The
  // handler notes it on any card change and keeps the note.
  bool busySeen = false;
  QObject::connect(&scene.home(), &app::HomeScreen::cardChanged, [&] {
    const QVariantList buttons = scene.home().card().value("buttons").toList();
    if (!buttons.isEmpty() && buttons[0].toMap().value("busy").toBool()) busySeen = true;
  });
  scene.click("cardButton0");
  // The busy state has to appear within the click and its 20 ms spin; the sync itself may take far
  // longer, hence the 20 second wait below.
  EXPECT_TRUE(busySeen);
  ASSERT_TRUE(waitUntil([&] { return scene.text("cardCaption") == "ВАШ ДОСТУП"; }, 20000));
}

TEST_F(HomeScreenTest, ArrowKeysMoveInTheirDirection) {
  // Each arrow from the focused control, in both layouts: where the focus lands.
  struct Step {
    Qt::Key key;
    const char* lands;
  };
  const Step wide[] = {
      {Qt::Key_Up, "helpButton"},       {Qt::Key_Right, "settingsButton"}, {Qt::Key_Right, "settingsButton"},
      {Qt::Key_Left, "helpButton"},     {Qt::Key_Down, "connectButton"},   {Qt::Key_Right, "cardButton0"},
      {Qt::Key_Down, "tileAccount"},    {Qt::Key_Right, "tileSettings"},   {Qt::Key_Down, "tileSettings"},
      {Qt::Key_Left, "tileAccount"},    {Qt::Key_Left, "tileSupport"},     {Qt::Key_Up, "cardButton0"},
      {Qt::Key_Up, "settingsButton"},   {Qt::Key_Down, "cardButton0"},     {Qt::Key_Left, "connectButton"},
  };
  const Step narrow[] = {
      {Qt::Key_Up, "helpButton"},    {Qt::Key_Down, "connectButton"}, {Qt::Key_Down, "cardButton0"},
      {Qt::Key_Down, "tileAccount"}, {Qt::Key_Left, "tileSupport"},   {Qt::Key_Left, "connectButton"},
      {Qt::Key_Down, "cardButton0"}, {Qt::Key_Up, "connectButton"},
  };
  for (const auto& [size, steps] : {std::pair{kWide, std::span<const Step>(wide)}, std::pair{kNarrow, std::span<const Step>(narrow)}}) {
    SCOPED_TRACE(size.width());
    HomeScene scene(*backend_, size, token_);
    scene.startAndSync();
    ASSERT_TRUE(scene.item("connectButton")->hasActiveFocus());
    std::string path = "connectButton";
    for (const Step& s : steps) {
      scene.key(s.key);
      path += " → " + std::string(s.lands);
      ASSERT_TRUE(scene.item(s.lands)->hasActiveFocus()) << path;
    }
  }
}

TEST_F(HomeScreenTest, SelectActivatesTheFocusedControl) {
  HomeScene scene(*backend_, kWide, token_);
  scene.startAndSync();
  ASSERT_TRUE(scene.item("connectButton")->hasActiveFocus());
  // Select activates the focused control like Enter.
  scene.key(Qt::Key_Select);
  ASSERT_TRUE(waitUntil([&] { return scene.bridge().onCalls().size() == 1; }));
  scene.key(Qt::Key_Right);
  scene.key(Qt::Key_Down);
  scene.key(Qt::Key_Left);
  ASSERT_TRUE(scene.item("tileSupport")->hasActiveFocus());
  scene.key(Qt::Key_Select);
  // The support tile without a bot opens the account page on the public site.
  ASSERT_EQ(scene.links().opened.size(), 1);
  EXPECT_TRUE(scene.links().opened[0].endsWith("/lk"));
}

TEST_F(HomeScreenTest, TilesAndCardsLieOnWholePixelsInsideTheColumn) {
  // A fractional edge loses its one-pixel border line (the last tile's to the column's clip).
  const QSize sizes[] = {{761, 700}, {900, 700}, {1100, 720}, {1333, 777}, {760, 900}, {700, 820}, {421, 800}, {380, 700}};
  for (const QSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    HomeScene scene(*backend_, size, token_);
    scene.startAndSync();
    spin(50);
    const QRectF column = scene.rect("cardColumn");
    double left = column.left();
    for (const char* name : {"accountCard", "tileSupport", "tileAccount", "tileSettings"}) {
      const QRectF r = scene.rect(name);
      SCOPED_TRACE(name);
      for (const double edge : {r.left(), r.top(), r.width(), r.height()}) EXPECT_EQ(edge, std::round(edge));
      EXPECT_GE(r.left(), column.left());
      EXPECT_LE(r.right(), column.right());
    }
    // The tiles fill the row: the last one ends at the column's edge, 10 pixels apart.
    for (const char* name : {"tileSupport", "tileAccount", "tileSettings"}) {
      EXPECT_EQ(scene.rect(name).left(), left) << name;
      left = scene.rect(name).right() + 10;
    }
    EXPECT_EQ(scene.rect("tileSettings").right(), column.right());
  }
}

TEST_F(HomeScreenTest, TheHeadersTooltipIsDrawnOverTheCards) {
  for (const QSize size : {kWide, kNarrow}) {
    SCOPED_TRACE(size.width());
    HomeScene scene(*backend_, size, token_);
    scene.startAndSync();
    scene.key(Qt::Key_Up);
    ASSERT_TRUE(scene.item("helpButton")->hasActiveFocus());
    QQuickItem* tip = testing::findItem(scene.item("helpButton"), QStringLiteral("tip"));
    ASSERT_TRUE(tip);
    ASSERT_TRUE(waitUntil([&] { return tip->isVisible(); }));
    spin(50);
    const QRectF r = tip->mapRectToScene(QRectF(0, 0, tip->width(), tip->height()));
    ASSERT_GT(r.bottom(), scene.rect("wideLayout").top()) << "the tooltip reaches below the header";
    // Its fill shows along its bottom row, where the columns below lie.
    const QImage image = scene.window().grabWindow();
    const qreal dpr = scene.window().devicePixelRatio();
    int fill = 0, samples = 0;
    for (int x = int(r.left()) + 3; x < int(r.right()) - 3; ++x, ++samples) {
      if (image.pixelColor(QPoint(x, int(r.bottom()) - 3) * dpr) == QColor(0x1A, 0x1D, 0x22)) ++fill;
    }
    EXPECT_GT(fill, samples * 3 / 4) << fill << " of " << samples;
  }
}

TEST_F(HomeScreenTest, ALongDeviceModelWrapsWhole) {
  // The longest model the app sends (40 characters), as this machine's own.
  const QString os = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
  for (const QSize size : {kWide, QSize(380, 800)}) {
    SCOPED_TRACE(size.width());
    HomeScene scene(*backend_, size, token_, true, os);
    scene.startAndSync();
    QQuickItem* value = nullptr;
    for (int i = 0; i < 6 && !value; ++i) {
      QQuickItem* v = scene.item(QStringLiteral("cardRowValue%1").arg(i));
      if (v && v->property("text").toString().contains(os)) value = v;
    }
    ASSERT_TRUE(value) << "no row shows the device's model";
    EXPECT_FALSE(value->property("truncated").toBool());
    EXPECT_GT(value->property("lineCount").toInt(), 1);
    // Its row grows with it, so the next line of the card does not overlap it.
    EXPECT_GE(value->parentItem()->height(), value->height());
    EXPECT_LE(value->mapRectToScene(QRectF(0, 0, value->width(), 1)).right(), scene.rect("accountCard").right());
  }
}

// Tests both sides of the limit: at 761 the layout is wide, at 760 it is one column.
TEST_F(HomeScreenTest, LayoutsSplitAbove760) {
  HomeScene scene(*backend_, QSize(761, 700), token_);
  EXPECT_TRUE(scene.shows("wideLayout"));
  EXPECT_FALSE(scene.shows("narrowFlick"));
  // In the wide layout the card column is 420 wide.
  EXPECT_DOUBLE_EQ(scene.item("cardFlick")->width(), 420);
  scene.resize(QSize(760, 700));
  ASSERT_TRUE(waitUntil([&] { return scene.shows("narrowFlick"); }));
  EXPECT_FALSE(scene.shows("wideLayout"));
  // One column: the button is 0.56 of the shorter side, at most 230.
  EXPECT_DOUBLE_EQ(scene.item("connectButton")->property("diameter").toDouble(), 230);
  scene.resize(QSize(380, 700));
  // Now the shorter side is 380, and 0.56 * 380 = 212.8 stays under the cap.
  EXPECT_DOUBLE_EQ(scene.item("connectButton")->property("diameter").toDouble(), 0.56 * 380);
  // The emblem follows the width less 48, here 332.
  EXPECT_DOUBLE_EQ(scene.item("emblem")->width(), 380 - 48);

  // The one column scrolls with Page Down and Page Up, and by a line with Control and an arrow.
  QQuickItem* column = scene.item("narrowFlick");
  // Without content taller than the view there would be nothing to scroll, and the checks below
  // would mean nothing.
  ASSERT_GT(column->property("contentHeight").toDouble(), column->height());
  scene.key(Qt::Key_PageDown);
  const double paged = column->property("contentY").toDouble();
  EXPECT_GT(paged, 0);
  // Sent directly because scene.key() takes no modifiers. A plain Up moves the focus, whereas with
  // Control it scrolls by one line, 40 units.
  QTest::keyClick(&scene.window(), Qt::Key_Up, Qt::ControlModifier);
  spin(20);
  EXPECT_DOUBLE_EQ(column->property("contentY").toDouble(), paged - 40);
  scene.key(Qt::Key_PageUp);
  // A full page back from paged - 40 would pass the top, so the position stops at 0.
  EXPECT_DOUBLE_EQ(column->property("contentY").toDouble(), 0);
}

TEST_F(HomeScreenTest, ConnectedShowsTimeAndTraffic) {
  HomeScene scene(*backend_, kWide, token_);
  scene.startAndSync();
  const qint64 start = scene.clock().nowSeconds();
  // The handshake equals the clock's current second, so the first status read after the click
  // already counts as connected.
  scene.bridge().setStatus(tunnelStatus(start, 0, 0));
  scene.click("connectButton");
  ASSERT_TRUE(waitUntil([&] { return scene.home().link() == "on"; }));
  EXPECT_EQ(scene.text("pillText"), "Подключено");
  EXPECT_EQ(scene.text("connectLabel"), "ОТКЛЮЧИТЬ");
  EXPECT_FALSE(scene.shows("trafficBlock"));  // nothing moved yet

  // Totals rise over the first two polls, and the third repeats the second's. The rate therefore
  // drops to zero at the end, while the earlier rates stay in the chart.
  scene.bridge().setStatus(tunnelStatus(start + 2, 300'000, 40'000));
  scene.poll();
  scene.bridge().setStatus(tunnelStatus(start + 2, 900'000, 90'000));
  scene.poll();
  scene.poll();
  // Three polls after connecting the time reads 00:03, because poll() moves the clock by one
  // interval.
  EXPECT_EQ(scene.text("statusText"), "Подключено · 00:03");
  ASSERT_TRUE(waitUntil([&] { return scene.item("trafficBlock")->opacity() == 1.0; }, 2000));
  EXPECT_EQ(scene.text("ratesLine"), "↓ 0 КБ/с   ↑ 0 КБ/с");
  // At most 990,000 bytes went through, and both the session and the day round to 1 МБ.
  EXPECT_EQ(scene.text("amountsLine"), "за сеанс 1 МБ · сегодня 1 МБ");
  const auto chart = scene.item("trafficChart")->property("values").value<QList<qreal>>();
  EXPECT_GE(chart.size(), 4);
  // The current rate is zero, so a positive maximum shows that the chart keeps the past values.
  EXPECT_GT(*std::max_element(chart.begin(), chart.end()), 0);

  // Down: the traffic block fades out with the state.
  scene.bridge().setStatus({});
  scene.click("connectButton");
  ASSERT_TRUE(waitUntil([&] { return scene.home().link() == "off"; }));
  EXPECT_EQ(scene.text("pillText"), "Отключено");
  // shows() needs an opacity of 0 to report the block as gone, so the fade has to finish.
  EXPECT_TRUE(waitUntil([&] { return !scene.shows("trafficBlock"); }, 2000));
}

TEST_F(HomeScreenTest, StuckShowsTheServiceHasNotAnswered) {
  HomeScene scene(*backend_, kWide, token_);
  scene.startAndSync();
  // Nothing was clicked: the poll finds a tunnel already up, and its missing handshake makes the
  // link "connecting".
  scene.bridge().setStatus(tunnelStatus(0, 0, 0));  // a tunnel without any handshake
  scene.poll();
  EXPECT_EQ(scene.home().link(), "connecting");
  EXPECT_EQ(scene.text("statusText"), "Подключаемся…");
  // Waiting goes through three stages: a plain text at first, a patient one after 15 s, and
  // "stuck" once a further 50 s bring the total past 65 s. The test passes the limits without
  // pinning them exactly.
  scene.clock().advance(15'000);
  scene.poll();
  EXPECT_EQ(scene.text("statusText"), "Подбираем лучший путь, это до минуты");
  scene.clock().advance(50'000);
  scene.poll();
  EXPECT_EQ(scene.home().link(), "stuck");
  EXPECT_EQ(scene.text("pillText"), "Нет ответа");
  EXPECT_EQ(scene.text("statusText"), "Сервер не отвечает. Проверьте интернет");
  // The tunnel is still up, so the button offers to take it down.
  EXPECT_EQ(scene.text("connectLabel"), "ОТКЛЮЧИТЬ");

  // Down again, the service's last error shows in red under the status.
  scene.bridge().setStatus({});
  scene.bridge().setLastError("Не удалось настроить адаптер");
  scene.poll();
  EXPECT_EQ(scene.text("statusError"), "Не удалось настроить адаптер");
  EXPECT_TRUE(scene.shows("statusError"));
}

// Every state in both layouts, rendered for real; with QUARLO_SCREENSHOT_DIR set the pictures
// are kept there (tools/app-screenshots.sh writes docs/app).
TEST_F(HomeScreenTest, BothLayoutsRenderEveryState) {
  const QString dir = qEnvironmentVariable("QUARLO_SCREENSHOT_DIR");
  for (auto [layout, size] : {std::pair{"wide", kWide}, std::pair{"narrow", QSize(560, 860)}}) {
    HomeScene scene(*backend_, size, token_);
    scene.startAndSync();
    if (std::string(layout) == "narrow") {
      // The one column as tall as its content, so the picture shows the cards under the button.
      spin(100);
      QQuickItem* column = scene.item("narrowFlick");
      size.setHeight(int(std::ceil(column->y() + column->property("contentHeight").toDouble())));
      scene.resize(size);
      ASSERT_TRUE(waitUntil([&] { return column->height() >= column->property("contentHeight").toDouble(); }));
      ASSERT_GT(size.height(), 860);
    }
    auto shoot = [&](const char* state, const char* pill) {
      SCOPED_TRACE(std::string(layout) + " " + state);
      EXPECT_EQ(scene.text("pillText"), pill);
      spin(500);  // the fades and the emblem's reveal
      const QImage image = scene.window().grabWindow();
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), size * scene.window().devicePixelRatio());
      if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(QDir(dir).filePath(QStringLiteral("home-%1-%2.png").arg(layout, state))));
      }
    };
    shoot("off", "Отключено");
    const qint64 start = scene.clock().nowSeconds();
    scene.bridge().setStatus(tunnelStatus(0, 0, 0));
    scene.poll();
    shoot("connecting", "Подключаемся");
    scene.bridge().setStatus(tunnelStatus(start + 1, 1'500'000, 200'000));
    scene.poll();
    scene.clock().advance(124'000);
    scene.bridge().setStatus(tunnelStatus(scene.clock().nowSeconds(), 41'000'000, 3'100'000));
    for (int i = 0; i < 6; ++i) {
      scene.bridge().setStatus(tunnelStatus(scene.clock().nowSeconds(), 41'000'000 + i * 900'000 + (i % 2) * 400'000,
                                            3'100'000 + i * 60'000));
      scene.poll();
    }
    shoot("on", "Подключено");
    scene.bridge().setStatus(tunnelStatus(scene.clock().nowSeconds() - 400, 45'000'000, 3'500'000));
    scene.clock().advance(70'000);
    scene.poll();
    shoot("stuck", "Нет ответа");
  }
}

}  // namespace
}  // namespace quarlo::account
