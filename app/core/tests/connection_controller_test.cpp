// The controller over a scripted bridge: what it sends to bring a tunnel up, how it polls,
// which port it remembers, the traffic it counts, and that no bridge call runs on the UI thread.
#include <QDateTime>
#include <QThread>
#include <gtest/gtest.h>

#include "appcore/connection_controller.h"
#include "appcore/kiv_library.h"
#include "fake_bridge.h"
#include "loaded_store.h"
#include "manual_clock.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

using test::FakeBridge;
using test::ManualClock;
using test::waitFor;

const QString kConf = QStringLiteral("[Peer]\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n");

std::string peer(const char* endpoint, qint64 handshake, qint64 rx, qint64 tx) {
  return std::string("public_key=ab\nendpoint=") + endpoint + "\nlast_handshake_time_sec=" +
         std::to_string(handshake) + "\nrx_bytes=" + std::to_string(rx) + "\ntx_bytes=" + std::to_string(tx) + "\n";
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ConnectionController::setUpSince(0); }
  void TearDown() override {
    bridge_->releaseHeldGet();
    bridge_->onGate.open();
    // No worker may outlive the test that started it.
    EXPECT_TRUE(waitFor([&] { return controller_.callsRunning() == 0; }));
    ConnectionController::setUpSince(0);
  }

  // One poll tick, waited for until its answer is shown.
  void pollOnce() {
    const int before = polls_;
    clock_.advance(ConnectionController::kPollMs);
    ASSERT_TRUE(waitFor([&] { return polls_ > before; })) << "the poll did not answer";
  }
  quarlo::Error connectNow() {
    std::optional<quarlo::Error> result;
    controller_.connect([&](quarlo::Error e) { result = e; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return result.value_or(quarlo::Error("no answer"));
  }
  qint64 now() const { return clock_.nowSeconds(); }

  test::LoadedStore store_;
  ManualClock clock_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  ConnectionController controller_{bridge_, *store_, clock_};
  int polls_ = 0;
  QMetaObject::Connection counting_ =
      QObject::connect(&controller_, &ConnectionController::polled, [this](bool) { ++polls_; });
};

TEST_F(ControllerTest, ConnectSendsTheStoredValuesWithRememberedPortAndHint) {
  store_->setSecureValue("conf", kConf);
  store_->setText("port", "443");
  store_->setText("ports", "443,8443");
  store_->setSecureValue("fb", R"({"host": "fb.example"})");
  store_->setText("hint", "fb");

  ASSERT_TRUE(connectNow().ok());
  ASSERT_EQ(bridge_->onCalls().size(), 1u);
  const auto call = bridge_->onCalls()[0];
  EXPECT_EQ(call.conf, "[Peer]\nEndpoint = 203.0.113.5:443\nAllowedIPs = 0.0.0.0/0\n");
  EXPECT_EQ(call.ports, "443,8443");
  EXPECT_EQ(call.fb, R"({"host":"fb.example","hint":"fb"})");
  EXPECT_EQ(ConnectionController::upSince(), now());

  // Without the hint the record goes as stored; without a remembered port the text too.
  store_->setText("hint", "");
  store_->remove("port");
  ASSERT_TRUE(connectNow().ok());
  EXPECT_EQ(bridge_->onCalls()[1].fb, R"({"host": "fb.example"})");
  EXPECT_EQ(bridge_->onCalls()[1].conf, kConf.toStdString());

  // Hint "fb" with no record passes the empty text.
  store_->setText("hint", "fb");
  store_->setSecureValue("fb", std::nullopt);
  ASSERT_TRUE(connectNow().ok());
  EXPECT_EQ(bridge_->onCalls()[2].fb, "");
}

TEST_F(ControllerTest, FailedBringUpCarriesTheLibrarysText) {
  store_->setSecureValue("conf", kConf);
  bridge_->setOnResult(-1);
  bridge_->setLastError("Служба quarlo не установлена. Установите приложение заново");
  const quarlo::Error e = connectNow();
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.text, "Служба quarlo не установлена. Установите приложение заново");
  EXPECT_EQ(ConnectionController::upSince(), 0);

  // A failure stays a failure even when the library kept no message.
  bridge_->setLastError("");
  EXPECT_FALSE(connectNow().ok());
}

TEST_F(ControllerTest, BridgeCallsNeverRunOnTheUiThread) {
  store_->setSecureValue("conf", kConf);
  controller_.start();
  ASSERT_TRUE(connectNow().ok());
  pollOnce();
  std::optional<quarlo::Error> off;
  controller_.disconnect([&](quarlo::Error e) { off = e; });
  ASSERT_TRUE(waitFor([&] { return off.has_value(); }));
  EXPECT_EQ(ConnectionController::upSince(), 0);
  const auto threads = bridge_->threads();
  EXPECT_GE(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ControllerTest, SlowStatusQueryDoesNotHoldBackTheNextPoll) {
  controller_.start();
  bridge_->setStatus(peer("198.51.100.7:51820", now() - 5, 100, 10));
  bridge_->holdNextGet();
  clock_.advance(ConnectionController::kPollMs);  // this poll hangs in the library
  ASSERT_TRUE(waitFor([&] { return bridge_->getCalls() == 1; }));

  bridge_->setStatus(peer("198.51.100.7:51820", now() - 5, 300, 30));
  pollOnce();  // answered while the first is still waiting
  EXPECT_EQ(bridge_->getCalls(), 2);
  EXPECT_EQ(controller_.rx(), 300);

  // The late answer of the first poll is older than the one shown: it changes nothing.
  bridge_->setStatus(peer("198.51.100.7:51820", now() - 5, 100, 10));
  bridge_->releaseHeldGet();
  ASSERT_TRUE(waitFor([&] { return controller_.callsRunning() == 0; }));
  test::spin(20);
  EXPECT_EQ(controller_.rx(), 300);
  EXPECT_EQ(polls_, 1);
}

TEST_F(ControllerTest, PollFollowsTheTunnelAndRemembersAWorkingPort) {
  controller_.start();
  pollOnce();
  EXPECT_EQ(controller_.link(), Link::off);
  EXPECT_EQ(controller_.linkText(), "off");

  // A tunnel that came up before the app: counted from the first poll that finds it.
  bridge_->setStatus("public_key=ab\nendpoint=198.51.100.7:8443\n");
  pollOnce();
  EXPECT_TRUE(controller_.statusOn());
  EXPECT_EQ(controller_.since(), now());
  EXPECT_EQ(controller_.link(), Link::connecting);
  EXPECT_FALSE(store_->textValue("port").has_value());  // no handshake: not proven to work

  // A handshake 180 s old does not prove the port either; 179 s does.
  bridge_->setStatus(peer("198.51.100.7:8443", now() + 1 - 180, 0, 0));
  pollOnce();
  EXPECT_FALSE(store_->textValue("port").has_value());
  bridge_->setStatus(peer("198.51.100.7:8443", now() + 1 - 179, 0, 0));
  pollOnce();
  EXPECT_EQ(store_->textValue("port"), QStringLiteral("8443"));
  EXPECT_EQ(controller_.link(), Link::on);

  // The remembered port steers the next bring-up.
  store_->setSecureValue("conf", kConf);
  ASSERT_TRUE(connectNow().ok());
  EXPECT_EQ(bridge_->onCalls().back().conf, "[Peer]\nEndpoint = 203.0.113.5:8443\nAllowedIPs = 0.0.0.0/0\n");

  // The tunnel goes away: the library's reason shows.
  bridge_->setStatus("");
  bridge_->setLastError("Служба quarlo не отвечает. Перезагрузите компьютер, если не поможет, переустановите приложение");
  pollOnce();
  EXPECT_FALSE(controller_.statusOn());
  EXPECT_EQ(controller_.err().left(21), QStringLiteral("Служба quarlo не отве"));
  EXPECT_EQ(controller_.link(), Link::off);
}

TEST_F(ControllerTest, LinkGoesStuckAfterAMinuteWithoutHandshake) {
  store_->setSecureValue("conf", kConf);
  ASSERT_TRUE(connectNow().ok());
  controller_.start();
  bridge_->setStatus("public_key=ab\nendpoint=198.51.100.7:51820\n");
  int linkChanges = 0;
  QObject::connect(&controller_, &ConnectionController::linkChanged, [&] { ++linkChanges; });
  for (int i = 0; i < 60; ++i) pollOnce();  // 60 s after the bring-up
  EXPECT_EQ(controller_.link(), Link::connecting);
  pollOnce();
  EXPECT_EQ(controller_.link(), Link::stuck);
  EXPECT_EQ(linkChanges, 2);  // off -> connecting, connecting -> stuck
}

TEST_F(ControllerTest, TrafficRatesHistoryAndDailyCounter) {
  controller_.start();
  qint64 rx = 1000, tx = 100;
  auto report = [&] { bridge_->setStatus(peer("198.51.100.7:51820", now(), rx, tx)); };
  report();
  pollOnce();  // first sight of the counters: no interval yet
  EXPECT_EQ(controller_.rxRate(), 0);
  rx += 5000;
  tx += 700;
  report();
  pollOnce();
  EXPECT_EQ(controller_.rxRate(), 5000);
  EXPECT_EQ(controller_.txRate(), 700);
  EXPECT_EQ(controller_.dayBytes(), 5700);

  // The service restarted the tunnel: counters drop, that poll counts nothing.
  rx = 10;
  tx = 10;
  report();
  pollOnce();
  EXPECT_EQ(controller_.rxRate(), 0);
  EXPECT_EQ(controller_.txRate(), 0);
  EXPECT_EQ(controller_.dayBytes(), 5700);
  rx += 90;
  report();
  pollOnce();
  EXPECT_EQ(controller_.dayBytes(), 5790);

  // No tunnel: rates 0, and the next tunnel's first poll starts a fresh interval.
  bridge_->setStatus("");
  pollOnce();
  rx = 1'000'000;
  report();
  pollOnce();
  EXPECT_EQ(controller_.rxRate(), 0);
  EXPECT_EQ(controller_.dayBytes(), 5790);

  // History keeps the last 60 polls, oldest first.
  for (int i = 0; i < 70; ++i) {
    rx += i;
    report();
    pollOnce();
  }
  const QList<qreal> h = controller_.history();
  ASSERT_EQ(h.size(), 60);
  EXPECT_EQ(h.first(), 10);
  EXPECT_EQ(h.last(), 69);
}

TEST_F(ControllerTest, FirstPollAfterMidnightStartsTheDayAgain) {
  const QDate day(2027, 3, 14);
  clock_.setSeconds(QDateTime(day, QTime(23, 59, 58)).toSecsSinceEpoch());
  store_->setInt("day", 20270314);
  store_->setInt("dayBytes", 1'000'000);
  controller_.start();
  qint64 rx = 500;
  bridge_->setStatus(peer("198.51.100.7:51820", now(), rx, 0));
  pollOnce();  // 23:59:59: first sight of the counters
  rx += 200;
  bridge_->setStatus(peer("198.51.100.7:51820", now(), rx, 0));
  pollOnce();  // 00:00:00 of the next day
  EXPECT_EQ(store_->intValue("day"), 20270315);
  EXPECT_EQ(store_->intValue("dayBytes"), 200);
  rx += 50;
  bridge_->setStatus(peer("198.51.100.7:51820", now(), rx, 0));
  pollOnce();
  EXPECT_EQ(store_->intValue("dayBytes"), 250);
}

TEST_F(ControllerTest, ToggleConnectsWhenDownAndDisconnectsWhenUp) {
  controller_.start();
  // No configuration stored: nothing happens.
  controller_.toggle();
  test::spin(30);
  EXPECT_TRUE(bridge_->onCalls().empty());
  EXPECT_FALSE(controller_.busy());

  store_->setSecureValue("conf", kConf);
  bridge_->onGate.close();
  controller_.toggle();
  EXPECT_TRUE(controller_.busy());
  EXPECT_EQ(controller_.link(), Link::connecting);
  bridge_->onGate.open();
  ASSERT_TRUE(waitFor([&] { return bridge_->onCalls().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return controller_.callsRunning() == 0; }));
  test::spin(20);
  EXPECT_TRUE(controller_.busy());  // held 600 ms after the answer
  clock_.advance(599);
  EXPECT_TRUE(controller_.busy());
  clock_.advance(1);
  EXPECT_FALSE(controller_.busy());

  // A connect request still running while the poll already reports the tunnel: the button
  // takes it down.
  bridge_->onGate.close();
  controller_.toggle();
  bridge_->setStatus(peer("198.51.100.7:51820", now(), 1, 1));
  pollOnce();
  EXPECT_TRUE(controller_.busy());
  controller_.toggle();
  ASSERT_TRUE(waitFor([&] { return bridge_->offCalls() == 1; }));
  EXPECT_EQ(bridge_->onCalls().size(), 1u);  // the second bring-up is still held
  bridge_->onGate.open();
  ASSERT_TRUE(waitFor([&] { return bridge_->onCalls().size() == 2; }));
}

TEST_F(ControllerTest, ConnectGoesFromConnectingToOnWithoutShowingOff) {
  QStringList shown;
  QObject::connect(&controller_, &ConnectionController::linkChanged, [&] { shown << controller_.linkText(); });
  controller_.start();
  store_->setSecureValue("conf", kConf);

  // The service has the tunnel up with a handshake by the time it answers.
  bridge_->setStatus(peer("198.51.100.7:51820", now(), 10, 10));
  controller_.toggle();
  ASSERT_TRUE(waitFor([&] { return controller_.link() == Link::on; }));
  clock_.advance(ConnectionController::kBusyAfterConnectMs);
  EXPECT_FALSE(controller_.busy());
  EXPECT_EQ(shown, QStringList({"connecting", "on"}));

  // Down, then up again with a status query slower than the busy time: the flag waits for it.
  controller_.toggle();
  ASSERT_TRUE(waitFor([&] { return controller_.link() == Link::off; }));
  shown.clear();
  controller_.stop();  // no periodic poll comes in between: only the connect's own
  bridge_->holdNextGet();
  bridge_->onGate.close();
  controller_.toggle();
  bridge_->setStatus(peer("198.51.100.7:51820", now(), 10, 10));
  bridge_->onGate.open();
  ASSERT_TRUE(waitFor([&] { return bridge_->onCalls().size() == 2 && bridge_->getCalls() >= 3; }));
  clock_.advance(ConnectionController::kBusyAfterConnectMs + 50);
  test::spin(20);
  EXPECT_TRUE(controller_.busy());
  EXPECT_EQ(controller_.link(), Link::connecting);
  bridge_->releaseHeldGet();
  ASSERT_TRUE(waitFor([&] { return !controller_.busy(); }));
  EXPECT_EQ(shown, QStringList({"connecting", "on"}));
}

TEST_F(ControllerTest, StopEndsThePoll) {
  controller_.start();
  pollOnce();
  controller_.stop();
  clock_.advance(5000);
  test::spin(30);
  EXPECT_EQ(bridge_->getCalls(), 1);
}

// The real loader with a library that is not there, or one without the exports.
TEST(KivLibraryLoad, MissingLibraryOrExportFailsTheCallsAsValues) {
  test::LoadedStore store;
  ManualClock clock;
  auto missing = std::make_shared<KivLibrary>("libkiv-not-installed.so");
  ConnectionController controller(missing, *store, clock);
  store->setSecureValue("conf", kConf);

  std::optional<quarlo::Error> up, down;
  controller.connect([&](quarlo::Error e) { up = e; });
  controller.disconnect([&](quarlo::Error e) { down = e; });
  ASSERT_TRUE(waitFor([&] { return up && down; }));
  EXPECT_NE(up->text.find("libkiv-not-installed.so"), std::string::npos) << up->text;
  EXPECT_FALSE(down->ok());

  // A poll that cannot reach the library is skipped: the screen stays off.
  int polls = 0;
  QObject::connect(&controller, &ConnectionController::polled, [&](bool) { ++polls; });
  controller.start();
  clock.advance(ConnectionController::kPollMs);
  ASSERT_TRUE(waitFor([&] { return controller.callsRunning() == 0; }));
  test::spin(20);
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(controller.link(), Link::off);

  KivLibrary noExports("libm.so.6");
  const auto get = noExports.get();
  EXPECT_FALSE(get.ok());
  EXPECT_EQ(get.error.text, "в libm.so.6 нет функции kivGet");
}

}  // namespace
}  // namespace quarlo::app
