#pragma once
// The home screen of a signed-in user with the connection check page opened on it, offscreen:
// the real models, the real QML, a clock the test moves, the store a test fills.
#include <initializer_list>
#include <memory>
#include <string>

#include "account/connection_check_model.h"
#include "home_scene.h"

namespace quarlo::account::testing {

// Row INDEX of the model's run has STATUS and DETAIL.
inline void expectRow(const ConnectionCheckModel* m, int index, CheckStatus status, const std::string& detail) {
  ASSERT_TRUE(m);
  const CheckRow& row = m->checkRows()[size_t(index)];
  EXPECT_STREQ(statusName(row.status), statusName(status)) << row.title << ": " << row.detail;
  EXPECT_EQ(row.detail, detail) << row.title;
}

// The run's rows from the first on, as a table of status and detail.
struct RowWanted {
  CheckStatus status;
  const char* detail;
};
inline void expectRows(const ConnectionCheckModel* m, std::initializer_list<RowWanted> rows) {
  int index = 0;
  for (const RowWanted& r : rows) expectRow(m, index++, r.status, r.detail);
}

// Every row passes and the verdict says so.
inline void expectEverythingInOrder(const ConnectionCheckModel* m) {
  expectRows(m, {{CheckStatus::ok, "Работает"},
                 {CheckStatus::ok, "Отвечает"},
                 {CheckStatus::ok, "Действует"},
                 {CheckStatus::ok, "Работает"},
                 {CheckStatus::ok, "Трафик идёт через защиту"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->verdict(), "Всё в порядке.");
}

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

    root_ = loadHomeScreen(engine_, window_, *home_, *services_, pages_, size);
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
  QQuickItem* page() const { return findItem(root_.get(), "connectionCheckScreen"); }
  ConnectionCheckModel* model() const {
    QQuickItem* p = page();
    return p ? qobject_cast<ConnectionCheckModel*>(p->property("model").value<QObject*>()) : nullptr;
  }
  // To the run's verdict.
  bool finish(int timeoutMs = 20000) {
    return look::testing::waitUntil([&] { return model() && !model()->running() && !model()->verdict().isEmpty(); },
                                    timeoutMs);
  }
  QString text(const QString& name) const { return textOf(root_.get(), name); }
  void click(const QString& name) { clickItem(window_, root_.get(), name); }
  void key(Qt::Key k) { pressKey(window_, k); }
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
