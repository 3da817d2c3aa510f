#pragma once
// The home screen of a signed-in user with the connection check page opened on it, offscreen:
// the real models, the real QML, a clock the test moves, the store a test fills.
#include <memory>

#include "account/connection_check_model.h"
#include "home_scene.h"

namespace quarlo::account::testing {

class CheckScene {
 public:
  // `bridge`: the library the connection controller talks to (a scripted one when null).
  CheckScene(const app::ApiSettings& api, const QString& token, bool withConf, QSize size = QSize(1100, 720),
             std::shared_ptr<app::Bridge> bridge = nullptr)
      : bridge_(bridge ? std::move(bridge) : fake_) {
    app::ConnectionController::setUpSince(0);
    store_->setSecureValue("token", token);
    if (withConf) store_->setSecureValue("conf", "[Peer]\nEndpoint = 10.70.0.2:51820\n");
    services_ = std::make_unique<app::AppServices>(*store_, links_, api, clock_);
    registerAccountPages(pages_);
    app::HomeScreenOptions options;
    options.pages = &pages_;
    home_ = std::make_unique<app::HomeScreen>(*services_, bridge_, nullptr, [] {}, options);

    look::addLookImportPath(engine_);
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Quarlo/Account/HomeScreen.qml")));
    EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
    root_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{"home", QVariant::fromValue<QObject*>(home_.get())},
         {"services", QVariant::fromValue<QObject*>(services_.get())},
         {"pages", QVariant::fromValue<QObject*>(&pages_)}})));
    EXPECT_TRUE(root_) << component.errorString().toStdString();
    window_.setColor(QColor(0x08, 0x09, 0x0B));
    root_->setParentItem(window_.contentItem());
    window_.resize(size);
    root_->setSize(QSizeF(size));
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  ~CheckScene() {
    fake_->releaseHeldGet();
    root_.reset();
    home_.reset();
    app::ConnectionController::setUpSince(0);
  }

  // Opens the page as the home screen's link does; the run starts at once.
  ConnectionCheckModel* open() {
    EXPECT_TRUE(home_->navigator()->open("check"));
    look::testing::waitUntil([&] { return page() != nullptr; }, 3000);
    return model();
  }
  // One account sync to its end: the device gets its name.
  void sync() {
    bool done = false;
    QObject::connect(home_->account(), &app::AccountState::syncFinished, [&] { done = true; });
    home_->account()->sync(false);
    ASSERT_TRUE(look::testing::waitUntil([&] { return done; }, 20000));
  }
  QQuickItem* page() const { return HomeScene::findItem(root_.get(), "connectionCheckScreen"); }
  ConnectionCheckModel* model() const {
    QQuickItem* p = page();
    return p ? qobject_cast<ConnectionCheckModel*>(p->property("model").value<QObject*>()) : nullptr;
  }
  // To the run's verdict.
  bool finish(int timeoutMs = 20000) {
    return look::testing::waitUntil([&] { return model() && !model()->running() && !model()->verdict().isEmpty(); },
                                    timeoutMs);
  }
  QString text(const QString& name) const {
    QQuickItem* i = HomeScene::findItem(root_.get(), name);
    return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
  }
  void click(const QString& name) {
    QQuickItem* i = HomeScene::findItem(root_.get(), name);
    ASSERT_TRUE(i) << name.toStdString();
    const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QTest::mouseClick(&window_, Qt::LeftButton, {}, centre.toPoint());
    look::testing::spin(20);
  }
  void key(Qt::Key k) {
    QTest::keyClick(&window_, k);
    look::testing::spin(20);
  }
  bool save(const QString& file) { return window_.grabWindow().save(file); }
  // The tunnel as the service reports it: up with a handshake `age` seconds ago, or down.
  void tunnelUp(qint64 age) {
    fake_->setStatus(tunnelStatus(clock_.nowSeconds() - age, 1'048'576, 524'288));
  }

  app::test::ManualClock& clock() { return clock_; }
  app::test::FakeBridge& bridge() { return *fake_; }
  app::test::LoadedStore& store() { return store_; }
  app::HomeScreen& home() { return *home_; }
  QQuickWindow& window() { return window_; }

 private:
  app::test::LoadedStore store_;
  app::test::RecordingLinkOpener links_;
  app::test::ManualClock clock_;
  std::shared_ptr<app::test::FakeBridge> fake_ = std::make_shared<app::test::FakeBridge>();
  std::shared_ptr<app::Bridge> bridge_;
  std::unique_ptr<app::AppServices> services_;
  app::PageRegistry pages_;
  std::unique_ptr<app::HomeScreen> home_;
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

}  // namespace quarlo::account::testing
