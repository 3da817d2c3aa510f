// The update card in a real offscreen window over the real AppUpdater: hidden without an offer,
// its texts for every state, the progress bar, and "Обновить" clicked with the mouse. The offer
// comes from a devbackend, the service's answers from a scripted bridge on a clock the test
// moves. With QUARLO_SCREENSHOT_DIR set the pictures of its states are kept there.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "account_pages.h"
#include "appcore/app_updater.h"
#include "appcore/page_registry.h"
#include "devbackend_process.h"
#include "fake_bridge.h"
#include "loaded_store.h"
#include "look_setup.h"
#include "manual_clock.h"
#include "support/qt_test_env.h"

namespace quarlo::account {
namespace {

using look::testing::spin;
using look::testing::waitUntil;

// What the card reads from the home screen's model.
class HomeWithUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* updater READ updater CONSTANT)
 public:
  explicit HomeWithUpdater(QObject* updater) : updater_(updater) {}
  QObject* updater() const { return updater_; }

 private:
  // Borrowed, not owned: the fixture declares updater_ ahead of home_, so this object is destroyed
  // before the updater it points to.
  QObject* updater_;
};

// Members are destroyed in reverse order, so the updater is declared after the store, clock and
// bridge it is built from, and the card after the engine, window and model it uses. Keep that
// order when adding members.
class UpdateCardTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the test can use card_ and updater_
  // without null checks. TearDown still runs, and resetting an empty card_ does nothing.
  void SetUp() override {
    ASSERT_TRUE(backend_.running());
    registerAccountPages(pages_);
    ASSERT_TRUE(pages_.has(QStringLiteral("updatecard")));
    app::AppUpdaterSettings s;
    s.host = backend_.host();
    s.extraTrusted = {backend_.certificate()};
    // Replaces the quit hook with a no-op, so a call to it cannot end the test process.
    s.quit = [](int) {};
    updater_ = std::make_unique<app::AppUpdater>(bridge_, *store_, s, clock_);
    home_ = std::make_unique<HomeWithUpdater>(updater_.get());

    look::addLookImportPath(engine_);
    QQmlComponent component(&engine_, pages_.source(QStringLiteral("updatecard")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    // The model is passed as an initial property so that it is set before the card's bindings are
    // first evaluated. A root object that is not a QQuickItem casts to null and fails the
    // assertion below.
    card_.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("home"), QVariant::fromValue<QObject*>(home_.get())}})));
    ASSERT_TRUE(card_);
    // The 400 wide card placed at x = 10 leaves 10 on either side: 10 + 400 + 10 = 420.
    window_.resize(420, 320);
    window_.setColor(QColor("#08090B"));
    // Sets only the visual parent; card_ keeps ownership.
    card_->setParentItem(window_.contentItem());
    card_->setWidth(400);
    card_->setPosition(QPointF(10, 10));
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  void TearDown() override { card_.reset(); }

  // Searches the whole object tree by objectName and gives null when nothing matches. text()
  // dereferences the result, so its name must exist in the card.
  QQuickItem* item(const char* name) const { return card_->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  QString text(const char* name) const { return item(name)->property("text").toString(); }
  bool shown() const { return card_->property("shown").toBool(); }
  // Connects before calling check(), so even a signal emitted at once is seen. A timeout returns
  // from this helper only, not from the test.
  void offer() {
    bool checked = false;
    QObject::connect(updater_.get(), &app::AppUpdater::checked, [&] { checked = true; });
    updater_->check();
    ASSERT_TRUE(waitUntil([&] { return checked; }, 10000));
  }
  // Runs one polling step. The call count is read before the clock moves; read afterwards, it
  // could already include the awaited call and the wait would time out.
  void poll() {
    const int before = bridge_->updStateCalls();
    clock_.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return bridge_->updStateCalls() > before; }));
    // The count only shows that the state was asked for; the event loop still needs time to bring
    // the answer to the card's bindings.
    spin(50);
  }
  void picture(const char* name) {
    const QString dir = qEnvironmentVariable("QUARLO_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    spin(400);  // the bar's growth settles
    window_.grabWindow().save(dir + "/update-card-" + QString::fromLatin1(name) + ".png");
  }

  // The version in the title the test expects, 1.1.25, comes from this release argument.
  app::test::DevBackendProcess backend_{{"--release", "1.1.25:1003"}};
  app::test::LoadedStore store_;
  app::test::ManualClock clock_;
  std::shared_ptr<app::test::FakeBridge> bridge_ = std::make_shared<app::test::FakeBridge>();
  app::PageRegistry pages_;
  std::unique_ptr<app::AppUpdater> updater_;
  std::unique_ptr<HomeWithUpdater> home_;
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> card_;
};

TEST_F(UpdateCardTest, ShowsTheOfferTheDownloadAndTheErrorAndStartsTheUpdateOnAClick) {
  EXPECT_FALSE(shown()) << "nothing offered yet";
  offer();
  ASSERT_TRUE(shown());
  EXPECT_EQ(text("updateCaption"), QStringLiteral("ОБНОВЛЕНИЕ"));
  EXPECT_EQ(text("updateTitle"), QStringLiteral("Версия 1.1.25"));
  EXPECT_EQ(text("updateBody"),
            QStringLiteral("Новая версия готова к установке. Подключение после обновления восстановится само."));
  EXPECT_FALSE(item("updateProgress")->isVisible());
  QQuickItem* button = item("updateButton");
  EXPECT_EQ(button->property("label").toString(), QStringLiteral("Обновить"));
  EXPECT_FALSE(button->property("busy").toBool());
  picture("offer");

  bridge_->setUpdateResult(0);
  // Scripted before the click, yet not shown until the clock moves: the body first reads 0%, and
  // 42% only after poll().
  bridge_->setUpdState("get 0.42");
  // Scene coordinates match window coordinates, which mouseClick expects. The later clicks reuse
  // this point, so the button must stay under it in every state.
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  ASSERT_TRUE(waitUntil([&] { return updater_->progressKnown(); }));
  EXPECT_EQ(bridge_->updateCalls(), 1);
  EXPECT_EQ(text("updateBody"), QStringLiteral("Загружаем: 0%"));
  EXPECT_TRUE(item("updateProgress")->isVisible());
  EXPECT_TRUE(button->property("busy").toBool());
  QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  // An absent call cannot be waited for, so a wrong second one gets 50 ms to show up.
  spin(50);
  EXPECT_EQ(bridge_->updateCalls(), 1) << "a busy button takes no second press";

  poll();
  EXPECT_EQ(text("updateBody"), QStringLiteral("Загружаем: 42%"));
  // The bar takes the fraction as reported, 0.42, while the text shows it as a percentage.
  EXPECT_DOUBLE_EQ(item("updateProgress")->property("value").toDouble(), 0.42);
  picture("downloading");

  bridge_->setUpdState("err: файл повреждён при загрузке, попробуйте ещё раз");
  poll();
  // The card shows the service's message without its "err: " prefix.
  EXPECT_EQ(text("updateBody"), QStringLiteral("файл повреждён при загрузке, попробуйте ещё раз"));
  EXPECT_EQ(item("updateBody")->property("color").value<QColor>(), QColor("#FF6B6B"));
  EXPECT_FALSE(item("updateProgress")->isVisible());
  // The button must be free again here, as the next click retries the update through it.
  EXPECT_FALSE(button->property("busy").toBool());
  picture("error");

  bridge_->setUpdState("run");
  QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  ASSERT_TRUE(waitUntil([&] { return updater_->progressKnown(); }));
  poll();
  EXPECT_EQ(text("updateBody"),
            QStringLiteral("Устанавливаем. Приложение закроется и откроется само, подключение восстановится"));
  picture("installing");
}

}  // namespace
}  // namespace quarlo::account

#include "update_card_test.moc"
