// The connection check page for real, offscreen, opened through the home screen's navigator:
// its model on the real connection controller over a scripted bridge, the real lookup through
// the namespace's own dnsmasq, the test's own connectivity server, devbackend for the backend,
// and a clock the test moves (the row 0 timing is read off it).
#include <QDir>
#include <QTemporaryDir>

#include "check_scene.h"
#include "check_world.h"

namespace quarlo::account::testing {
namespace {

using app::Json;
using S = CheckStatus;

constexpr const char* kCheckName = "check.test";

// The backend, and row 0 looking up the resolver's name for the connectivity server.
app::ApiSettings checkSettings(DevBackendProcess& backend, const ConnectivityServer& server) {
  app::ApiSettings api = backendSettings(backend);
  api.connectivity.lookupName = kCheckName;
  api.connectivity.url = QUrl(QStringLiteral("http://%1:%2/generate_204").arg(kCheckName).arg(server.port()));
  return api;
}

// With QUARLO_SCREENSHOT_DIR set, the window goes to that folder as NAME.png (the pictures in docs/app).
void shoot(CheckScene& scene, const char* name) {
  const QString dir = qEnvironmentVariable("QUARLO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  look::testing::spin(300);  // the icons and the verdict drawn
  EXPECT_TRUE(scene.save(dir + "/" + name + ".png"));
}

class CheckScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs_ = new QTemporaryDir();
    resolver_ = new Resolver(kCheckName, "127.0.0.1", logs_->filePath("dnsmasq.log"));
    backend_ = new DevBackendProcess();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete resolver_;
    delete logs_;
  }
  void SetUp() override {
    ASSERT_TRUE(resolver_->running());
    ASSERT_TRUE(backend_->running()) << backend_->output().toStdString();
    app::ApiClient::resetPreferredHost();
    backend_->control("/dev/fail", {{"clear_all", true}});
    token_ = signIn(*backend_);
    ASSERT_FALSE(token_.isEmpty());
  }
  Json tickets() { return backend_->request("GET", "/dev/state").json().value("tickets", Json::array()); }

  inline static QTemporaryDir* logs_ = nullptr;
  inline static Resolver* resolver_ = nullptr;
  inline static DevBackendProcess* backend_ = nullptr;
  ConnectivityServer server_;
  QString token_;
};

TEST_F(CheckScreen, TunnelOffRunsEveryRowInOrderAndShowsTheRemarks) {
  CheckScene scene(checkSettings(*backend_, server_), token_, true);
  ConnectionCheckModel* m = scene.open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->running());
  EXPECT_EQ(scene.text("checkTitle"), "Проверка связи");
  ASSERT_TRUE(scene.finish());
  expectRows(m, {{S::ok, "Работает"},
                 {S::ok, "Отвечает"},
                 {S::ok, "Действует"},
                 {S::warn, "Выключено. Нажмите большую кнопку на главном экране"},
                 {S::warn, "Не включена"}});
  EXPECT_EQ(m->verdict(), "В целом в порядке, но есть замечания ниже.");
  EXPECT_EQ(scene.text("checkVerdict"), m->verdict());
  EXPECT_EQ(scene.text("checkDetail0"), "Работает");
  EXPECT_EQ(scene.text("checkDetail3"), "Выключено. Нажмите большую кнопку на главном экране");

  // Row 0 asked the connectivity server itself, plainly, without the backend client's headers.
  ASSERT_EQ(server_.requests.size(), 1);
  const QByteArray request = server_.requests[0];
  EXPECT_TRUE(request.startsWith("GET /generate_204 HTTP/1.1\r\n")) << request.toStdString();
  EXPECT_TRUE(request.contains(QByteArray("\r\nHost: check.test:") + QByteArray::number(server_.port())));
  EXPECT_FALSE(request.toLower().contains("x-session")) << request.toStdString();
  EXPECT_FALSE(request.contains(token_.toUtf8()));
  EXPECT_EQ(backend_->seen("/vb/api/check").size(), 1u);
}

// A backend that counts this device's loopback as the tunnel's side: every row passes.
TEST_F(CheckScreen, EverythingInOrderWithTheTunnelOnAndTrafficThroughIt) {
  DevBackendProcess viaTunnel({"--tunnel-source", "127.0.0.0/8"});
  ASSERT_TRUE(viaTunnel.running());
  const QString token = signIn(viaTunnel);
  for (QSize size : {QSize(1100, 720), QSize(600, 720)}) {
    CheckScene scene(checkSettings(viaTunnel, server_), token, true, size);
    scene.tunnelUp(12);
    ConnectionCheckModel* m = scene.open();
    ASSERT_TRUE(scene.finish());
    expectEverythingInOrder(m);
    shoot(scene, size.width() > 760 ? "check-clean" : "check-clean-narrow");
  }
}

TEST_F(CheckScreen, ConnectivityAnswerTimeAndStatusDecideRowZero) {
  struct Case {
    int status;
    int delayMs;
    S expect;
    const char* detail;
  };
  const Case cases[] = {
      {204, 3400, S::warn, "Медленно: 3 с"},
      {204, 3000, S::ok, "Работает"},
      {204, 3001, S::warn, "Медленно: 3 с"},
      {200, 0, S::warn, "Сайты открываются с ошибками"},
      {0, 0, S::bad, "Нет интернета. Проверьте Wi-Fi или мобильную сеть"},  // closed without an answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.delayMs) + " ms");
    CheckScene scene(checkSettings(*backend_, server_), token_, true);
    server_.status = c.status;
    // The answer leaves the server once the clock has moved on by the delay.
    server_.beforeAnswer = [&] { scene.clock().advance(c.delayMs); };
    ConnectionCheckModel* m = scene.open();
    ASSERT_TRUE(scene.finish());
    expectRow(m, 0, c.expect, c.detail);
    expectRow(m, 1, S::ok, "Отвечает");
  }
}

TEST_F(CheckScreen, AConnectivityServerThatNeverAnswersTimesOutAsNoInternet) {
  CheckScene scene(checkSettings(*backend_, server_), token_, true);
  server_.hold = true;
  ConnectionCheckModel* m = scene.open();
  ASSERT_TRUE(look::testing::waitUntil([&] { return server_.requests.size() == 1; }));
  scene.clock().advance(7999);
  look::testing::spin(50);
  expectRow(m, 0, S::wait, "");
  scene.clock().advance(1);
  ASSERT_TRUE(scene.finish());
  expectRow(m, 0, S::bad, "Нет интернета. Проверьте Wi-Fi или мобильную сеть");
  EXPECT_EQ(m->verdict(), "Проблема в сети устройства, а не в quarlo.");
  server_.answerHeld();
}

TEST_F(CheckScreen, HandshakeAgeDecidesTheTunnelRowAndTheBackendSeesTrafficOutsideTheTunnel) {
  struct Case {
    qint64 age;
    S expect;
    const char* detail;
  };
  const Case cases[] = {
      {179, S::ok, "Работает"},
      {180, S::bad, "Включено, но связи нет. Приложение само пробует другие пути, подождите минуту"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    CheckScene scene(checkSettings(*backend_, server_), token_, true);
    scene.tunnelUp(c.age);
    ConnectionCheckModel* m = scene.open();
    ASSERT_TRUE(scene.finish());
    expectRow(m, 3, c.expect, c.detail);
    // This devbackend counts no source as the tunnel's: the request came past it.
    expectRow(m, 4, S::bad, "Трафик идёт мимо защиты. Переподключитесь");
    EXPECT_EQ(m->verdict(), "Нашлась проблема. Отправьте отчёт, поддержка увидит подробности.");
  }
}

TEST_F(CheckScreen, TunnelOnWithTheCheckCallFailing) {
  CheckScene scene(checkSettings(*backend_, server_), token_, true);
  scene.tunnelUp(5);
  backend_->control("/dev/fail", {{"path", "/vb/api/check"}, {"status", 503}, {"error", "Сервер на обслуживании"}});
  ConnectionCheckModel* m = scene.open();
  ASSERT_TRUE(scene.finish());
  expectRows(m, {{S::ok, "Работает"},
                 {S::bad, "Сервер на обслуживании"},
                 {S::warn, "Последний доступ сохранён на устройстве"},
                 {S::ok, "Работает"},
                 {S::warn, "Не удалось проверить"}});
}

TEST_F(CheckScreen, NoNetworkAtAll) {
  for (bool withConf : {true, false}) {
    SCOPED_TRACE(withConf ? "with a stored configuration" : "without one");
    // With the loopback down a connection attempt hears nothing back: short attempts.
    app::ApiSettings api = checkSettings(*backend_, server_);
    api.firstAttemptMs = api.secondAttemptMs = 700;
    CheckScene scene(api, token_, withConf);
    // The namespace's only link goes: no resolver, no connectivity server, no backend.
    ASSERT_EQ(std::system("ip link set lo down"), 0);
    ConnectionCheckModel* m = scene.open();
    const bool finished = scene.finish(30000);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ASSERT_TRUE(finished);
    expectRow(m, 0, S::bad, "Нет интернета. Проверьте Wi-Fi или мобильную сеть");
    expectRow(m, 1, S::bad, "Не отвечает. Подключиться можно по последнему доступу");
    if (withConf) expectRow(m, 2, S::warn, "Последний доступ сохранён на устройстве");
    else expectRow(m, 2, S::bad, "Доступа нет");
    EXPECT_EQ(m->verdict(), "Проблема в сети устройства, а не в quarlo.");
    EXPECT_TRUE(server_.requests.isEmpty());
    if (withConf) shoot(scene, "check-no-network");
  }
}

TEST_F(CheckScreen, OneReportPerRunAndAFailedUploadStaysSendable) {
  CheckScene scene(checkSettings(*backend_, server_), token_, true);
  scene.sync();
  const std::string device = scene.home().deviceName().toStdString();
  ASSERT_FALSE(device.empty());
  ConnectionCheckModel* m = scene.open();
  ASSERT_TRUE(scene.finish());
  const size_t before = tickets().size();
  EXPECT_TRUE(m->canSend());
  EXPECT_EQ(m->sendLabel(), "Отправить отчёт в поддержку");

  // A failed upload shows the backend's message and leaves the report sendable.
  backend_->control("/dev/fail", {{"path", "/vb/api/support"}, {"status", 500}, {"error", "Поддержка недоступна"},
                                  {"times", 1}});
  scene.click("checkSend");
  ASSERT_TRUE(look::testing::waitUntil([&] { return !m->running(); }, 20000));
  EXPECT_EQ(m->notice(), "Поддержка недоступна");
  // The page's own snack bar, not the home screen's below it.
  QQuickItem* page = scene.page();
  ASSERT_TRUE(page);
  QQuickItem* notice = findItem(page, "noticeText");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->property("text").toString(), "Поддержка недоступна");
  EXPECT_TRUE(look::testing::waitUntil([&] { return notice->isVisible(); }, 2000));
  EXPECT_FALSE(m->reportSent());
  EXPECT_TRUE(m->canSend());
  EXPECT_EQ(tickets().size(), before);
  scene.clock().advance(ConnectionCheckModel::kNoticeMs);
  EXPECT_EQ(m->notice(), "");

  scene.click("checkSend");
  ASSERT_TRUE(look::testing::waitUntil([&] { return m->reportSent() && !m->running(); }, 20000));
  EXPECT_EQ(scene.text("checkSend"), "");  // the button's label is its own property
  QQuickItem* send = findItem(scene.window().contentItem(), "checkSend");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->property("label").toString(), "Отчёт отправлен");
  EXPECT_TRUE(send->property("inactive").toBool());
  const Json all = tickets();
  ASSERT_EQ(all.size(), before + 1);
  const Json& ticket = all.back();
  EXPECT_EQ(ticket["text"], "Самодиагностика: В целом в порядке, но есть замечания ниже.");
  EXPECT_EQ(ticket["app"], true);
  const std::string diag = ticket["diag"].get<std::string>();
  EXPECT_EQ(diag,
            "приложение 1.1.24 (1002), windows, " + device +
                "\nне подключено\nзапасных портов: 0, запасной канал не выдан\n"
                "Интернет на устройстве: ok Работает\nСвязь с Quarlo: ok Отвечает\nДоступ: ok Действует\n"
                "Подключение: warn Выключено. Нажмите большую кнопку на главном экране\nЗащита: warn Не включена");

  // A second press sends nothing; the next run may be reported again.
  scene.click("checkSend");
  look::testing::spin(200);
  EXPECT_EQ(tickets().size(), before + 1);
  scene.click("checkAgain");
  EXPECT_FALSE(m->reportSent());
  ASSERT_TRUE(scene.finish());
  EXPECT_TRUE(m->canSend());
  EXPECT_EQ(send->property("label").toString(), "Отправить отчёт в поддержку");
}

TEST_F(CheckScreen, LeavingMidRunChangesNothingAfterwards) {
  CheckScene scene(checkSettings(*backend_, server_), token_, true);
  server_.hold = true;
  ConnectionCheckModel* m = scene.open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(look::testing::waitUntil([&] { return server_.requests.size() == 1; }));
  QPointer<ConnectionCheckModel> alive(m);
  scene.key(Qt::Key_Escape);
  EXPECT_EQ(scene.home().navigator()->depth(), 0);
  ASSERT_TRUE(look::testing::waitUntil([&] { return alive.isNull(); }));
  const size_t checks = backend_->seen("/vb/api/check").size();
  server_.answerHeld();
  scene.clock().advance(10000);
  look::testing::spin(300);
  EXPECT_EQ(backend_->seen("/vb/api/check").size(), checks) << "the run went on after the page closed";
  EXPECT_EQ(scene.bridge().getCalls(), 0);
}

TEST_F(CheckScreen, KeyboardAndMouseAloneWalkThePageAndReturnToTheHomeScreen) {
  CheckScene scene(checkSettings(*backend_, server_), token_, true);
  scene.open();
  ASSERT_TRUE(scene.finish());
  scene.click("backButton");
  EXPECT_EQ(scene.home().navigator()->depth(), 0);
  scene.open();
  ASSERT_TRUE(scene.finish());
  // Keyboard only: the focus starts on the back arrow and Tab walks the buttons.
  QQuickItem* focused = scene.window().activeFocusItem();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName(), "backButton");
  scene.key(Qt::Key_Tab);
  EXPECT_EQ(scene.window().activeFocusItem()->objectName(), "checkAgain");
  // Return runs the check again; then the report goes with Return on the next button.
  const size_t before = server_.requests.size();
  scene.key(Qt::Key_Return);
  ASSERT_TRUE(scene.finish());
  EXPECT_EQ(server_.requests.size(), before + 1);
  scene.key(Qt::Key_Tab);
  EXPECT_EQ(scene.window().activeFocusItem()->objectName(), "checkSend");
  scene.key(Qt::Key_Return);
  ConnectionCheckModel* m = scene.model();
  ASSERT_TRUE(look::testing::waitUntil([&] { return m->reportSent() && !m->running(); }, 20000));
  scene.key(Qt::Key_Tab);
  EXPECT_EQ(scene.window().activeFocusItem()->objectName(), "backButton");
  scene.key(Qt::Key_Escape);
  EXPECT_EQ(scene.home().navigator()->depth(), 0);
}

}  // namespace
}  // namespace quarlo::account::testing
