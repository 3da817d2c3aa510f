// The account state against the development backend: what a sync stores, the remembered-port
// rule, the reconnect and disconnect it causes, its timers, the 401 sign-out, the account page
// and the network probe's guard. The tunnel side is the controller over a scripted bridge.
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include "appcore/account_state.h"
#include "appcore/device_model.h"
#include "devbackend_process.h"
#include "fake_bridge.h"
#include "loaded_store.h"
#include "manual_clock.h"
#include "tls_witness.h"

namespace quarlo::app {
namespace {

using test::await;
using test::DevBackendProcess;
using test::waitFor;

// The peer record the backend puts into its answers. The endpoint's own port, 51820, is not in
// "ports", so a test can tell a listed port from one that stands only in the configuration. The
// "fb" object is later compared as text, so changing its key order breaks that comparison.
const char* kPeer = R"({
  "public_key": "TAV0+SxTdTalIaHD5UeJq7XjpE5PCKDIGPaXR6/RvBg=",
  "endpoint": "10.7.0.1:51820",
  "ports": [51821, 51822],
  "fb": {"host": "10.7.0.1", "port": 8443, "pub": "k", "sid": "", "sni": "example.org", "id": "u"},
  "turn": {"host": "10.7.0.9"},
  "hint": "fb"
})";

class RecordingLinks final : public LinkOpener {
 public:
  void open(const QString& url) override { opened.push_back(url); }
  std::vector<QString> opened;
};

// Runs the real account state and connection controller against a backend process that the whole
// suite shares; the bridge, the clock and the link opener are the test's own. Since the backend
// outlives a test, SetUp puts the peer record back and signs in again, and the helpers pick this
// test's records out by account number.
class AccountStateTest : public test::DevBackendSuite<> {
 protected:
  void SetUp() override {
    DevBackendSuite::SetUp();
    if (HasFatalFailure()) return;
    // This value is static and so outlives the controller; it is cleared here and again in
    // TearDown, so that one test's connection does not show in the next.
    ConnectionController::setUpSince(0);
    setPeer(Json::parse(kPeer));
    token_ = signIn();
    ASSERT_FALSE(token_.isEmpty());
    store_->setSecureValue("token", token_);
    const auto who = backend_->control("/dev/account", Json{{"session", token_.toStdString()}});
    ASSERT_EQ(who.status, 200);
    accountId_ = who.json().value("account", 0);
  }
  void TearDown() override {
    // The account goes first so that it can start no more work on the controller; then the calls
    // already running are waited for, while the bridge and the store still exist.
    account_.reset();
    EXPECT_TRUE(waitFor([&] { return controller_.callsRunning() == 0; }));
    ConnectionController::setUpSince(0);
  }

  static ApiSettings settings() {
    ApiSettings s;
    s.primaryHost = backend_->host();
    // Only the primary host can answer. Both attempts together may take 6 seconds, well inside the
    // 20 seconds the tests allow for a sync.
    s.secondaryHost = test::deadHost();
    s.extraTrusted = {backend_->certificate()};
    s.firstAttemptMs = 3000;
    s.secondAttemptMs = 3000;
    return s;
  }
  // Gets a session token the way the app does: start returns a nonce, the development endpoint
  // confirms it in the user's place, and check hands out the token. The static counter gives
  // user1, user2 and so on, a new name for each call. A reply without the expected field gives an
  // empty string, which SetUp refuses.
  static QString signIn() {
    static int users = 0;
    const ApiClient api(QString(), settings());
    const auto start = await([&](ApiClient::Reply r) { api.post("/vb/login/start", nullptr, r); });
    const QString nonce = QString::fromStdString(start.value.value("nonce", ""));
    backend_->request("GET", "/dev/confirm?nonce=" + nonce + "&name=user" + QString::number(++users));
    const auto check = await([&](ApiClient::Reply r) { api.get("/vb/login/check?nonce=" + nonce, nullptr, r); });
    return QString::fromStdString(check.value.value("token", Json("")).get<std::string>());
  }
  // An ASSERT in a helper ends only the helper. The test goes on after a failed call here, so
  // later failures may be a consequence of this one.
  static void setPeer(const Json& peer) { ASSERT_EQ(backend_->control("/dev/peer", peer).status, 200); }
  void setAccess(const char* state) {
    ASSERT_EQ(backend_->control("/dev/account", Json{{"session", token_.toStdString()}, {"state", state}}).status, 200);
  }

  // Built on first use, because the client takes the token when it is constructed and SetUp has to
  // fetch that first. A test can also prepare the store and the backend before its first call.
  AccountState& account() {
    if (!account_) {
      AccountStateOptions o;
      o.primaryHost = QStringLiteral("quarlo.example");
      o.osVersion = QStringLiteral("10.0.19045");
      account_ = std::make_unique<AccountState>(ApiClient(token_, settings()), *store_, controller_, links_, clock_, o);
      QObject::connect(account_.get(), &AccountState::syncFinished, [this] { ++syncs_; });
    }
    return *account_;
  }
  // One sync, to its end.
  void sync(bool silent = false, std::optional<QString> name = std::nullopt) {
    // The count is read before the sync starts, so that an end reported early is not missed.
    const int before = syncs_;
    account().sync(silent, name);
    ASSERT_TRUE(waitFor([&] { return syncs_ > before; }, 20000)) << "the sync did not end";
    // A sync can make the controller connect or disconnect, and that bridge call may still run
    // when the sync ends. Waiting for it lets tests read onCalls and offCalls at once.
    ASSERT_TRUE(waitFor([&] { return controller_.callsRunning() == 0; }));
  }
  // The tunnel as the poll reports it.
  void tunnelUp(const char* mode = nullptr) {
    // The handshake is stamped with the test clock's present second, so its age is zero when the
    // poll reads it. With mode "fb2" the text begins "mode=fb2"; without a mode that line is left
    // out.
    bridge_->setStatus(std::string(mode ? std::string("mode=") + mode + "\n" : "") +
                       "endpoint=10.7.0.1:51820\nlast_handshake_time_sec=" + std::to_string(clock_.nowSeconds()) + "\n");
    controller_.start();
    const int before = bridge_->getCalls();
    // Moving the clock by one period triggers the poll, and stopping straight after keeps later
    // clock moves in the test from polling again. The answer arrives asynchronously, hence the two
    // waits: first for the call to finish, then for the state it leads to.
    clock_.advance(ConnectionController::kPollMs);
    controller_.stop();
    ASSERT_TRUE(waitFor([&] { return bridge_->getCalls() > before && controller_.callsRunning() == 0; }));
    ASSERT_TRUE(waitFor([&] { return controller_.statusOn(); }));
  }
  // Counts every app request in the backend's log. The tests that compare with a fixed number,
  // such as 1 after the first sync, need that log to be empty when they begin.
  int appRequests() { return static_cast<int>(backend_->seen("/vb/api/app").size()); }
  // The backend's own record of this account: its devices with the last body each sent, and
  // the probe reports it received.
  Json accountRecord() {
    for (const Json& a : backend_->request("GET", "/dev/state").json().value("accounts", Json::array()))
      if (a.value("id", 0) == accountId_) return a;
    // An empty object rather than null, because the callers go on with value(), which throws on a
    // null.
    return Json::object();
  }
  Json lastAppBody() {
    // An account can hold several devices, so the record is found by this installation's id. The
    // result is null when the backend knows no such device.
    const std::string install = store_->textValue("install").value_or(QString()).toStdString();
    for (const Json& d : accountRecord().value("devices", Json::array()))
      if (d.value("install", "") == install) return d.value("last_app", Json());
    return Json();
  }
  Json probeReports() {
    Json mine = Json::array();
    for (const Json& p : backend_->request("GET", "/dev/state").json().value("probes", Json::array()))
      if (p.value("account", 0) == accountId_) mine.push_back(p["body"]);
    return mine;
  }

  QString token_;
  int accountId_ = 0;
  test::LoadedStore store_;
  test::ManualClock clock_;
  std::shared_ptr<test::FakeBridge> bridge_ = std::make_shared<test::FakeBridge>();
  // Holds references to the store and the clock, so both must be declared above it; members are
  // destroyed in reverse order.
  ConnectionController controller_{bridge_, *store_, clock_};
  RecordingLinks links_;
  std::unique_ptr<AccountState> account_;
  int syncs_ = 0;
};

TEST_F(AccountStateTest, OkStoresTheSecureAndPlainValues) {
  sync();
  const AccountState& a = account();
  ASSERT_FALSE(a.hasError()) << a.errorText().toStdString();
  EXPECT_EQ(a.state(), "ok");
  EXPECT_FALSE(a.loading());
  EXPECT_FALSE(a.syncing());
  EXPECT_FALSE(a.deviceName().isEmpty());
  const Json& answer = *a.app();

  EXPECT_EQ(store_->secureValue("conf"), QString::fromStdString(answer["conf"].get<std::string>()));
  EXPECT_TRUE(store_->secureValue("conf")->contains("Endpoint = 10.7.0.1:51820\n"));
  // Compared as exact text: the record is stored as compact JSON with the server's key order, not
  // sorted and not reformatted.
  EXPECT_EQ(store_->secureValue("fb"),
            QStringLiteral(R"({"host":"10.7.0.1","port":8443,"pub":"k","sid":"","sni":"example.org","id":"u"})"));
  EXPECT_EQ(store_->secureValue("turn"), QStringLiteral(R"({"host":"10.7.0.9"})"));
  EXPECT_EQ(store_->textValue("ports"), QStringLiteral("51821,51822"));
  EXPECT_EQ(store_->textValue("hint"), QStringLiteral("fb"));
  EXPECT_EQ(store_->textValue("directV"), QStringLiteral("d0"));
  EXPECT_EQ(store_->intValue("until"), answer["until"].get<qint64>());
  // The secrets went to the secure store, not to the preferences.
  store_.settle();
  // The fake's own map is read here, where keys carry the "quarlo." prefix. The settle() above
  // lets pending writes reach it first.
  EXPECT_EQ(store_.secure().data.count("quarlo.conf"), 1u);
  EXPECT_FALSE(store_->textValue("conf").has_value());

  // What the app said, in its order; no "name", no "mode" while no tunnel runs.
  const Json body = lastAppBody();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Comparing vectors checks the order as well as the set, so a stray "name" or "mode" would fail
  // here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"install", "model", "ver", "os", "dv"}));
  EXPECT_EQ(body["install"], store_->textValue("install")->toStdString());
  EXPECT_EQ(body["model"], "Windows · 10.0.19045");
  EXPECT_EQ(body["ver"], "1.1.24");
  EXPECT_EQ(body["os"], "windows");
  // Empty on the first sync because no list version was stored when the request went out. The
  // answer brought "d0", which the second sync below sends back.
  EXPECT_EQ(body["dv"], "");

  // While the tunnel is up the sync names its mode; the stored list version goes along.
  tunnelUp("fb2");
  sync(true);
  EXPECT_EQ(lastAppBody()["mode"], "fb2");
  EXPECT_EQ(lastAppBody()["dv"], "d0");
}

TEST_F(AccountStateTest, OkWithoutFallbackRecordDeletesTheStoredOne) {
  sync();
  ASSERT_TRUE(store_->secureValue("fb").has_value());
  Json peer = Json::parse(kPeer);
  peer.erase("fb");
  // A null hint must end as an empty text under the key, while a missing "fb" must remove its key
  // altogether; the two checks below differ for that reason.
  peer["hint"] = nullptr;
  setPeer(peer);
  sync();
  EXPECT_FALSE(store_->secureValue("fb").has_value());
  EXPECT_EQ(store_->textValue("hint"), QString());
  store_.settle();
  EXPECT_EQ(store_.secure().data.count("quarlo.fb"), 0u);
}

TEST_F(AccountStateTest, RememberedPortStaysWithItsConfigurationOnly) {
  sync();
  struct Case {
    const char* port;
    bool kept;
  };
  // Listed as a spare port, written in the configuration, or neither.
  for (const Case c : {Case{"51822", true}, Case{"51820", true}, Case{"443", false}, Case{"5182", false}}) {
    // The four cases: 51822 is in the list, 51820 stands only in the Endpoint line, 443 is in
    // neither, and 5182 is the beginning of listed ports. The last one shows that whole numbers
    // have to match, since a plain text search would find 5182 inside 51820.
    store_->setText("port", c.port);
    sync(true);
    EXPECT_EQ(store_->textValue("port"), c.kept ? QString(c.port) : QString()) << c.port;
  }
  EXPECT_TRUE(bridge_->onCalls().empty());

  // A new configuration drops the port even when listed, and reconnects once while connected.
  store_->setText("port", "51821");
  tunnelUp();
  Json peer = Json::parse(kPeer);
  // Only the endpoint changes. Port 51821 is still in the list, so its loss can come only from the
  // configuration being a different one.
  peer["endpoint"] = "10.7.0.2:51820";
  setPeer(peer);
  sync(true);
  EXPECT_EQ(store_->textValue("port"), QString());
  ASSERT_EQ(bridge_->onCalls().size(), 1u);
  EXPECT_NE(bridge_->onCalls()[0].conf.find("Endpoint = 10.7.0.2:51820\n"), std::string::npos);
  sync(true);  // the same configuration again: no reconnect
  EXPECT_EQ(bridge_->onCalls().size(), 1u);

  // Not connected: a changed configuration is only stored.
  bridge_->setStatus("");
  // The same single poll as in tunnelUp, but with an empty status, which the controller has to
  // read as not connected.
  clock_.advance(1);
  controller_.start();
  clock_.advance(ConnectionController::kPollMs);
  controller_.stop();
  ASSERT_TRUE(waitFor([&] { return !controller_.statusOn(); }));
  peer["endpoint"] = "10.7.0.3:51820";
  setPeer(peer);
  sync(true);
  EXPECT_EQ(bridge_->onCalls().size(), 1u);
  EXPECT_TRUE(store_->secureValue("conf")->contains("10.7.0.3:51820"));
}

TEST_F(AccountStateTest, WaitResyncsSilentlyEverySixSeconds) {
  setAccess("wait");
  account().start();
  ASSERT_TRUE(waitFor([&] { return syncs_ == 1; }, 20000));
  EXPECT_EQ(account().state(), "wait");
  EXPECT_TRUE(account().waitTimerActive());
  int loadingChanges = 0;
  // Connected after the first sync has ended, so only the syncs started by the timer are counted.
  QObject::connect(&account(), &AccountState::loadingChanged, [&] { ++loadingChanges; });

  clock_.advance(AccountState::kWaitResyncMs - 1);
  // Nothing should happen here, so there is no event to wait for; the short spin gives a sync that
  // came too early the time to show itself.
  test::spin(50);
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(appRequests(), 1);
  clock_.advance(1);
  ASSERT_TRUE(waitFor([&] { return syncs_ == 2; }, 20000));
  EXPECT_EQ(account().state(), "wait");
  clock_.advance(AccountState::kWaitResyncMs);
  ASSERT_TRUE(waitFor([&] { return syncs_ == 3; }, 20000));
  EXPECT_EQ(appRequests(), 3);
  EXPECT_EQ(loadingChanges, 0) << "silent syncs show no loading indicator";

  // Access arrives: the timer stops; the 30-minute sync goes on.
  setAccess("ok");
  clock_.advance(AccountState::kWaitResyncMs);
  ASSERT_TRUE(waitFor([&] { return syncs_ == 4; }, 20000));
  EXPECT_EQ(account().state(), "ok");
  EXPECT_FALSE(account().waitTimerActive());
  // The 30-minute timer runs from start(), and three wait periods have passed since then. With
  // 6-second waits that leaves 1,800,000 - 18,000 = 1,782,000 ms; the test stops one millisecond
  // short and then takes the last step. A wait sync that restarted the long timer would make the
  // fifth sync late.
  clock_.advance(AccountState::kPeriodicSyncMs - 3 * AccountState::kWaitResyncMs - 1);
  test::spin(50);
  EXPECT_EQ(syncs_, 4);
  clock_.advance(1);
  ASSERT_TRUE(waitFor([&] { return syncs_ == 5; }, 20000));
  account().stop();
  clock_.advance(AccountState::kPeriodicSyncMs);
  test::spin(50);
  EXPECT_EQ(syncs_, 5);
}

TEST_F(AccountStateTest, PausedOrExpiredWhileConnectedDisconnects) {
  sync();
  tunnelUp();
  setAccess("paused");
  sync(true);
  EXPECT_EQ(account().state(), "paused");
  EXPECT_EQ(bridge_->offCalls(), 1);
  EXPECT_FALSE(account().me().has_value()) << "no account lookup for paused";

  // Expired also looks the account up, for the support bot's name among others.
  setAccess("expired");
  // The scripted status was not changed after the first disconnect, and this sync is expected to
  // disconnect again, making two calls in all.
  sync(true);
  EXPECT_EQ(bridge_->offCalls(), 2);
  ASSERT_TRUE(account().me().has_value());
  EXPECT_EQ(account().bot(), "quarlo_help_bot");

  // The lookup failing leaves an empty object, and the sync itself succeeds.
  setAccess("none");
  // Only the lookup is made to fail. The app request still answers "none", so the sync has its
  // state and the failed second request must not turn into an error.
  backend_->control("/dev/fail", Json{{"path", "/vb/api/me"}, {"status", 500}});
  sync(true);
  EXPECT_EQ(account().state(), "none");
  EXPECT_EQ(*account().me(), Json::object());
  EXPECT_FALSE(account().hasError());
}

// Ending the session on the backend makes the next sync unauthorized. The tunnel must go down, the
// logout request is still sent, and what belongs to the account is removed, while the install id
// and the day's byte count stay.
TEST_F(AccountStateTest, UnauthorizedEndsSignedOutWithTheAccountGone) {
  sync();
  tunnelUp();
  store_->setText("port", "51821");
  store_->setInt("dayBytes", 77);
  int signedOut = 0;
  QObject::connect(&account(), &AccountState::signedOut, [&] { ++signedOut; });
  ASSERT_EQ(backend_->control("/dev/account", Json{{"session", token_.toStdString()}, {"end_session", true}}).status, 200);
  sync(true);
  EXPECT_EQ(signedOut, 1);
  EXPECT_EQ(bridge_->offCalls(), 1);
  EXPECT_EQ(backend_->seen("/vb/logout").size(), 1u);
  for (const char* key : {"token", "conf", "fb", "turn"}) EXPECT_FALSE(store_->secureValue(key).has_value()) << key;
  // These keys must be gone, not just emptied: a dropped port elsewhere leaves an empty text,
  // which would still have a value.
  for (const char* key : {"until", "ports", "port", "hint"}) EXPECT_FALSE(store_->textValue(key).has_value()) << key;
  EXPECT_TRUE(store_->textValue("install").has_value());
  EXPECT_EQ(store_->intValue("dayBytes"), 77);
  EXPECT_FALSE(account().syncing());
}

TEST_F(AccountStateTest, FailuresKeepTheLastAnswerAndSayWhy) {
  sync();
  ASSERT_EQ(account().state(), "ok");
  struct Case {
    Json rule;
    QString error;
  };
  // The first answer carries its own error text, which is shown as it is. The second has status
  // 200 but a number where the configuration should be, so it counts as no usable answer and gets
  // the general connection text. Each rule applies once, so the sync after it meets the normal
  // backend again.
  const Case cases[] = {
      {Json{{"path", "/vb/api/app"}, {"status", 500}, {"error", "Сервер на обслуживании"}, {"times", 1}},
       QStringLiteral("Сервер на обслуживании")},
      {Json{{"path", "/vb/api/app"}, {"status", 200}, {"body", R"({"state":"ok","conf":5})"}, {"times", 1}},
       QStringLiteral("Нет связи. Проверьте интернет и попробуйте ещё раз")},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(backend_->control("/dev/fail", c.rule).status, 200);
    sync();
    EXPECT_EQ(account().errorText(), c.error);
    EXPECT_EQ(account().state(), "ok") << "the last known account stays";
    EXPECT_FALSE(account().loading());
    sync();  // the next visible sync clears the error
    EXPECT_FALSE(account().hasError());
  }

  // Without an install id nothing is asked.
  store_->remove("install");
  const int before = appRequests();
  sync();
  EXPECT_EQ(account().errorText(), QStringLiteral("Нет связи. Проверьте интернет и попробуйте ещё раз"));
  EXPECT_EQ(appRequests(), before);
}

TEST_F(AccountStateTest, OnlyOneSyncAtATimeButADeviceChoiceAlwaysGoesThrough) {
  sync();
  const QString mine = account().deviceName();
  // A second installation of the same account takes the first one's place.
  setAccess("full");
  sync();
  ASSERT_EQ(account().state(), "full");
  ASSERT_TRUE(account().app()->contains("devices"));

  ASSERT_EQ(backend_->control("/dev/fail", Json{{"path", "/vb/api/app"}, {"stall_ms", 600}, {"status", 200},
                                                {"body", R"({"state":"full","devices":[]})"}, {"times", 1}})
                .status,
            200);
  const int before = appRequests();
  account().sync(true);  // held by the backend for a while
  // The next calls come only after the backend has the first request, so that one is certainly
  // running when they are made.
  ASSERT_TRUE(waitFor([&] { return appRequests() == before + 1; }));
  account().sync(true);  // dropped: one is running
  account().sync(false, mine);
  // Two syncs ended earlier in the test; the held one and the device choice make four. The dropped
  // one sends nothing, which is why the request count below grows by two and not three.
  ASSERT_TRUE(waitFor([&] { return syncs_ >= 4 && !account().syncing(); }, 20000));
  test::spin(100);
  EXPECT_EQ(appRequests(), before + 2);
  EXPECT_EQ(lastAppBody()["name"], mine.toStdString()) << "the device was taken over by this installation";
}

TEST_F(AccountStateTest, AccountPageOpensTheBackendsLinkOrTheFallback) {
  account().openAccountPage("plans");
  ASSERT_TRUE(waitFor([&] { return links_.opened.size() == 1; }, 20000));
  EXPECT_TRUE(links_.opened[0].startsWith("https://" + backend_->host() + "/lk?k=")) << links_.opened[0].toStdString();
  EXPECT_TRUE(links_.opened[0].endsWith("#plans"));

  backend_->control("/dev/fail", Json{{"path", "/vb/api/weblink"}, {"status", 500}});
  account().openAccountPage("plans");
  account().openAccountPage("home");
  ASSERT_TRUE(waitFor([&] { return links_.opened.size() == 3; }, 20000));
  // The two requests run side by side and may fail in either order, so the links are compared as a
  // set. They use the host from the options, not the backend's, and "home" adds no fragment.
  std::set<QString> fallbacks(links_.opened.begin() + 1, links_.opened.end());
  EXPECT_EQ(fallbacks, (std::set<QString>{"https://quarlo.example/lk#plans", "https://quarlo.example/lk"}));
}

TEST_F(AccountStateTest, ProbeRunsOncePerPeriodAndReportsEveryTarget) {
  test::TlsWitness tls;
  // Two usable targets and two with ports outside 1 to 65535. The unusable ones must be left out
  // of the report without stopping the others.
  const Json order = {{"every", 3600},
                      {"targets", Json::array({Json{{"id", "edge"}, {"host", "127.0.0.1"}, {"sni", "edge.example"},
                                                    {"port", tls.port()}},
                                               Json{{"id", "named"}, {"host", "localhost"}, {"port", tls.port()}},
                                               Json{{"id", "zero"}, {"host", "127.0.0.1"}, {"port", 0}},
                                               Json{{"id", "big"}, {"host", "127.0.0.1"}, {"port", 70000}}})}};
  auto probe = [&] {
    bool done = false;
    account().probe(order, [&](quarlo::Error) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }, 20000));
  };
  const qint64 now = clock_.nowSeconds();
  // With a period of 3600 seconds, 3599 have passed, so the probe is one second early and must
  // leave the stored time alone. Moving the clock by 1000 ms makes it exactly 3600, the first
  // moment it may run, and the stored time becomes now + 1.
  store_->setInt("probeAt", now - 3599);
  probe();
  EXPECT_TRUE(probeReports().empty());
  EXPECT_EQ(store_->intValue("probeAt"), now - 3599);

  clock_.advance(1000);
  probe();
  EXPECT_EQ(store_->intValue("probeAt"), now + 1);
  const Json reports = probeReports();
  ASSERT_EQ(reports.size(), 1u);
  const Json body = reports[0];
  EXPECT_EQ(body["os"], "windows");
  ASSERT_EQ(body["res"].size(), 2u) << body.dump();
  EXPECT_EQ(body["res"][0]["id"], "edge");
  EXPECT_EQ(body["res"][1]["id"], "named");
  for (const Json& r : body["res"]) {
    EXPECT_TRUE(r["tcp"].is_number_integer()) << r.dump();
    EXPECT_TRUE(r["tls"].is_number_integer()) << r.dump();
  }
  ASSERT_TRUE(waitFor([&] { return tls.visits().size() == 2; }, 5000));
  std::set<std::string> names;
  for (const auto& v : tls.visits()) names.insert(v.serverName);
  EXPECT_EQ(names, (std::set<std::string>{"edge.example", "localhost"})) << "a target without sni uses its host";

  // Within the period, or while the tunnel is up: nothing.
  probe();
  // A full period passes first, so the probe is due again and the tunnel alone can be what holds
  // it back.
  clock_.advance(3600 * 1000);
  tunnelUp();
  probe();
  EXPECT_EQ(probeReports().size(), 1u);
}

TEST_F(AccountStateTest, SyncStartsTheProbeTheAnswerOrders) {
  test::TlsWitness tls;
  Json peer = Json::parse(kPeer);
  peer["probe"] = {{"every", 60}, {"targets", Json::array({Json{{"id", "a"}, {"host", "127.0.0.1"}, {"port", tls.port()}}})}};
  setPeer(peer);
  sync();
  // The sync helper waits for the sync, not for the probe it starts, so the report needs a wait of
  // its own.
  ASSERT_TRUE(waitFor([&] { return probeReports().size() == 1; }, 20000));
  EXPECT_EQ(store_->intValue("probeAt"), clock_.nowSeconds());
}

TEST(DeviceModel, NamesWindowsAndCutsLongTexts) {
  EXPECT_EQ(deviceModel("10.0.19045"), "Windows · 10.0.19045");
  // The prefix "Windows · " takes 10 characters, so 30 more reach the limit of 40 exactly. With 31
  // the text would be 41 long and loses its last character, which makes both results equal.
  const QString exactly40 = deviceModel(QString(30, 'x'));
  EXPECT_EQ(exactly40.size(), 40);
  EXPECT_EQ(deviceModel(QString(31, 'x')), exactly40);
  EXPECT_FALSE(osVersionText().trimmed().isEmpty());
}

}  // namespace
}  // namespace quarlo::app
