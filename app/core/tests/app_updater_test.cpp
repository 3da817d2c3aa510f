// The app's updater: its rules as tables, its checks and offers against a real devbackend, the
// service path over a scripted bridge on a clock the test moves, and the app's own ranged
// download against devbackend's faults.
#include <QCryptographicHash>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "appcore/app_updater.h"
#include "quarlo/json_nesting.h"
#include "devbackend_process.h"
#include "fake_bridge.h"
#include "loaded_store.h"
#include "manual_clock.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

using test::DevBackendProcess;
using test::FakeBridge;
using test::ManualClock;
using test::waitFor;

TEST(ReleaseRules, BucketFileNameAndCardBody) {
  // The buckets of fixed install ids, from the digest's first two bytes.
  EXPECT_EQ(rolloutBucket("abc"), 36);  // ba78…: (186 × 256 + 120) mod 100
  // This id and the next land on either side of 30, in buckets 29 and 30. The rollout test below
  // relies on that to have one installation inside a 30 percent release and one just outside.
  EXPECT_EQ(rolloutBucket("install-100"), 29);
  EXPECT_EQ(rolloutBucket("install-42"), 30);

  // Letters, digits and the signs . _ + - stay; any other character here becomes one underscore.
  // So " & " turns into three underscores, and the slashes of "../../evil" disappear, which keeps
  // the result a plain file name inside its folder.
  const std::pair<const char*, const char*> names[] = {
      {"1.1.25", "quarlo-1.1.25.exe"},
      {"2.0-beta_1+7", "quarlo-2.0-beta_1+7.exe"},
      {"../../evil", "quarlo-.._.._evil.exe"},
      {"1 & calc", "quarlo-1___calc.exe"},
      {"a\\b\"c", "quarlo-a_b_c.exe"},
  };
  for (const auto& [version, name] : names) EXPECT_EQ(installerFileName(version), name) << version;

  // These calls fix the precedence: installing wins over progress, progress over an error, and an
  // error over the offer text. Progress of 0.0 still counts as progress, and 0.256 is rounded to
  // 26%.
  EXPECT_EQ(updateCardBody(true, 1.0, std::string("x")).text,
            "Устанавливаем. Приложение закроется и откроется само, подключение восстановится");
  EXPECT_EQ(updateCardBody(false, 0.256, std::string("x")).text, "Загружаем: 26%");
  EXPECT_EQ(updateCardBody(false, 0.0, std::nullopt).text, "Загружаем: 0%");
  const CardBody failed = updateCardBody(false, std::nullopt, std::string("сервер не понял докачку"));
  EXPECT_EQ(failed.text, "сервер не понял докачку");
  EXPECT_TRUE(failed.error);
  const CardBody offer = updateCardBody(false, std::nullopt, std::nullopt);
  EXPECT_EQ(offer.text, "Новая версия готова к установке. Подключение после обновления восстановится само.");
  EXPECT_FALSE(offer.error);
}

// An entry needs a build and a size that are numbers. A missing share means 100, a negative one
// becomes -1, and fractions are cut, so 1003.9 reads as 1003 and 99.5 as 99. The limit cases sit
// right at the 64-bit edge: 9223372036854775807 is still read as a size, while
// 9.223372036854775807e18 is rounded as a double to one more than that and is refused.
TEST(ReleaseRules, ReadsTheWindowsEntry) {
  struct Case {
    const char* body;
    bool read;
    const char* version;
    int pct;
  } cases[] = {
      {R"({"windows": {"version": "1.2", "build": 1003, "size": 10, "sha256": "ab", "url": "u", "pct": 30}})", true, "1.2", 30},
      {R"({"windows": {"version": 7, "build": 1003.0, "size": 10}})", true, "7", 100},
      {R"({"windows": {"build": 1003}})", false, "", 0},
      {R"({"windows": {"build": "1003", "size": 10}})", false, "", 0},
      {R"({"linux": {"build": 1003, "size": 10}})", false, "", 0},
      {R"([1, 2])", false, "", 0},
      {"<html>", false, "", 0},
      // Numbers outside the 64-bit range are no release (converting them would be undefined).
      {R"({"windows": {"build": 1e300, "size": 1}})", false, "", 0},
      {R"({"windows": {"build": 1003, "size": -1e19}})", false, "", 0},
      {R"({"windows": {"build": 9223372036854775808, "size": 1}})", false, "", 0},
      {R"({"windows": {"build": 18446744073709551615, "size": 1}})", false, "", 0},
      {R"({"windows": {"build": 9.223372036854775807e18, "size": 1}})", false, "", 0},
      {R"({"windows": {"build": 1003, "size": 1, "pct": 1e300}})", false, "", 0},
      {R"({"windows": {"build": 1003, "size": 1, "pct": 18446744073709551615}})", false, "", 0},
      {R"({"windows": {"build": 1003, "size": 9223372036854775807, "pct": -5}})", true, "", -1},
      {R"({"windows": {"build": 1003.9, "size": 1, "pct": 99.5}})", true, "", 99},
  };
  for (const auto& c : cases) {
    const auto offer = readLatest(c.body);
    ASSERT_EQ(offer.has_value(), c.read) << c.body;
    if (!offer) continue;
    EXPECT_EQ(offer->release.version, c.version);
    EXPECT_EQ(offer->release.build, 1003);
    EXPECT_EQ(offer->pct, c.pct);
  }
}

TEST(ReleaseRules, AnOversizedOrDeeplyNestedBodyIsNoDescription) {
  const std::string entry = R"("windows": {"build": 1003, "size": 10})";
  // Builds a body of exactly the given length: the filler is the total less what is already
  // written and less the two closing characters. The release entry itself is always valid, so only
  // the length can decide.
  const auto padded = [&](size_t total) {
    std::string body = "{" + entry + ", \"pad\": \"";
    body += std::string(total - body.size() - 2, 'x') + "\"}";
    return body;
  };
  EXPECT_TRUE(readLatest(padded(kMaxLatestBytes)).has_value()) << "the longest body still read";
  EXPECT_FALSE(readLatest(padded(kMaxLatestBytes + 1)).has_value());
  // The outer object is one level by itself, so kMaxJsonNesting - 1 arrays reach the limit exactly
  // and one more goes past it.
  const auto nested = [&](size_t depth) {
    return "{" + entry + ", \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(readLatest(nested(quarlo::kMaxJsonNesting - 1)).has_value());
  EXPECT_FALSE(readLatest(nested(quarlo::kMaxJsonNesting)).has_value());
}

// Gives each test its own backend process, announcing build 1003, and an updater whose installer
// start and quit are only recorded. The updater is built by make(), so a test can choose its clock
// and settings or replace the updater halfway.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.running()) << backend_.output().toStdString();
    store_->setText(QStringLiteral("install"), QStringLiteral("install-100"));
    // Downloads go into a temporary folder of this test's own.
    ASSERT_TRUE(tmp_.isValid());
    // Qt takes the temporary folder from TMPDIR on Unix, so this sends the downloads into a folder
    // the test can inspect. The updater is destroyed before the variable is unset.
    qputenv("TMPDIR", tmp_.path().toLocal8Bit());
  }
  void TearDown() override {
    updater_.reset();
    qunsetenv("TMPDIR");
  }
  // What the downloads left in the temporary folder.
  QStringList leftInTemp() const {
    // Looks one level down, because a download gets a folder of its own. An empty folder left
    // behind does not show in the list.
    QStringList out;
    for (const QString& d : QDir(tmp_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      for (const QString& f : QDir(tmp_.path() + "/" + d).entryList(QDir::Files)) out << d + "/" + f;
    return out;
  }

  AppUpdaterSettings settings() {
    AppUpdaterSettings s;
    s.host = backend_.host();
    s.extraTrusted = {backend_.certificate()};
    // The download has its own list of trusted certificates. Without this line the description
    // would still be read, but the installer could not be fetched from the backend.
    s.download.extraTrusted = s.extraTrusted;
    // Short waits keep the tests with 30 retries quick, and the stall limit of 300 ms lies far
    // below the 5 seconds the stall test holds a piece back.
    s.download.backoffStepMs = 1;
    s.download.stallMs = 300;
    s.serviceLimitSeconds = 10;
    s.startInstaller = [this](const QString& path) {
      started_.push_back(path);
      return installerFails_ ? quarlo::Error("", 1) : quarlo::Error();  // a failure without words
    };
    s.quit = [this](int code) { quitWith_ = code; };
    return s;
  }
  // Replaces the current updater, and with it the old one's offer, file and timers. checks_ goes
  // on counting across updaters, so a test that needs to start from zero resets it.
  AppUpdater& make(AppClock& clock, AppUpdaterSettings s) {
    updater_ = std::make_unique<AppUpdater>(bridge_, *store_, std::move(s), clock);
    QObject::connect(updater_.get(), &AppUpdater::checked, [this] { ++checks_; });
    return *updater_;
  }
  AppUpdater& make(AppClock& clock) { return make(clock, settings()); }

  // One check, to its end.
  void checkNow(AppUpdater& u) {
    const int before = checks_;
    u.check();
    ASSERT_TRUE(waitFor([&] { return checks_ > before; })) << "the check did not end";
  }
  void release(const Json& body) { ASSERT_EQ(backend_.control("/dev/release", body).status, 200); }
  void installer(const Json& body) { ASSERT_EQ(backend_.control("/dev/installer", body).status, 200); }
  // The Range headers the installer's requests carried, in order.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : backend_.seen(installerPath())) out.push_back(r["headers"].value("range", ""));
    return out;
  }
  QString installerPath() {
    // Asks the backend for the description, so the call adds to the log of that address and would
    // use up a one-time fault set for it. Arm such a fault after calling this.
    const Json latest = backend_.request("GET", "/app/latest.json").json();
    return QUrl(QString::fromStdString(latest["windows"]["url"].get<std::string>())).path();
  }
  std::string announcedSha() {
    return backend_.request("GET", "/app/latest.json").json()["windows"]["sha256"].get<std::string>();
  }
  // An app-path attempt to its end: the installer started, or an error shown.
  void installAndWait(AppUpdater& u) {
    // A result of 1 means the service does not take the update over, so the app downloads the file
    // itself; 0 would select the service path.
    bridge_->setUpdateResult(1);
    const size_t before = started_.size();
    u.installOffered();
    // An error counts only once the updater is no longer busy, so the wait covers the whole
    // attempt, retries included.
    ASSERT_TRUE(waitFor([&] { return started_.size() > before || (u.error() && !u.busy()); }, 60000));
  }

  DevBackendProcess backend_{{"--release", "1.1.25:1003"}};
  test::LoadedStore store_;
  ManualClock clock_, laterClock_;  // before the updater, which keeps timers of theirs
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::unique_ptr<AppUpdater> updater_;
  QTemporaryDir tmp_;
  int checks_ = 0;
  std::vector<QString> started_;
  bool installerFails_ = false;
  // Empty until the updater asks to quit, so "never asked" differs from "asked with code 0".
  std::optional<int> quitWith_;
};

TEST_F(UpdaterTest, OffersANewerBuildWithinTheRolloutAndKeepsItAgainstOlderDescriptions) {
  // With a share of 30, bucket 29 is offered the release and bucket 30 is not, so the comparison
  // is strict. Without a share the release is for everyone, and bucket 30 gets it as well.
  struct Case {
    const char* install;
    Json pct;  // null: the description has no "pct"
    bool offered;
  } cases[] = {{"install-100", 30, true}, {"install-42", 30, false}, {"install-42", nullptr, true}};
  ManualClock& clock = clock_;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.install) + " pct " + c.pct.dump());
    store_->setText(QStringLiteral("install"), QString::fromLatin1(c.install));
    AppUpdater& u = make(clock);
    u.computeBucket();
    // The real description is fetched before the fault is armed. The other way round, this request
    // would consume the single altered answer meant for the check.
    Json latest = backend_.request("GET", "/app/latest.json").json();
    if (c.pct.is_null()) latest["windows"].erase("pct");
    else latest["windows"]["pct"] = c.pct;
    backend_.control("/dev/fail", Json{{"path", "/app/latest.json"}, {"status", 200}, {"body", latest.dump()}, {"times", 1}});
    checkNow(u);
    EXPECT_EQ(u.offered(), c.offered);
  }

  // A new updater, because the last case left an offer that would hide what the next checks find.
  AppUpdater& u = make(clock);
  u.computeBucket();
  release({{"build", 1002}, {"pct", 100}});
  checkNow(u);
  EXPECT_FALSE(u.offered()) << "the running build is never offered";
  release({{"build", 1003}, {"version", "1.1.25"}});
  checkNow(u);
  ASSERT_TRUE(u.offered());
  EXPECT_EQ(u.title(), QStringLiteral("Версия 1.1.25"));
  EXPECT_EQ(u.body(), QStringLiteral("Новая версия готова к установке. Подключение после обновления восстановится само."));
  release({{"build", 1002}});
  checkNow(u);
  EXPECT_EQ(u.offer()->build, 1003) << "an older description does not withdraw the offer";
  backend_.control("/dev/fail", Json{{"path", "/app/latest.json"}, {"status", 500}, {"body", "<html>"}, {"times", 1}});
  checkNow(u);
  EXPECT_EQ(u.offer()->build, 1003) << "nor does a failed check";
  release({{"build", 1004}, {"version", "1.1.26"}});
  checkNow(u);
  EXPECT_EQ(u.offer()->build, 1004);
  EXPECT_EQ(u.version(), QStringLiteral("1.1.26"));
}

TEST_F(UpdaterTest, OnlyAWholeTimelyOkAnswerIsADescription) {
  const std::string valid = R"({"windows": {"version": "1.1.26", "build": 1004, "size": 10}})";
  struct Case {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"a 404 page holding a release", 404, valid},
      {"a 500 page holding a release", 500, valid},
      {"a 200 body longer than a description may be", 200,
       R"({"windows": {"build": 1004, "size": 10}, "pad": ")" + std::string(1 << 20, 'x') + "\"}"},
      {"a 200 body nested too deep", 200,
       R"({"windows": {"build": 1004, "size": 10}, "d": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"a 200 body with a build beyond 64 bits", 200, R"({"windows": {"build": 1e300, "size": 1}})"},
  };
  AppUpdater& u = make(clock_);
  // Build 1002 is not newer than the running one. If a case's answer did not apply, the real one
  // would offer nothing either, which is why the last check below has to show that the valid body
  // is offered.
  release({{"build", 1002}});  // what the server says when no case is in force: nothing new
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(backend_.control("/dev/fail", Json{{"path", "/app/latest.json"}, {"status", c.status}, {"body", c.body},
                                                 {"content_type", "application/json"}, {"times", 1}})
                  .status,
              200);
    checkNow(u);
    EXPECT_FALSE(u.offered());
  }

  // The time limit runs on the app's clock: a description held back past it offers nothing.
  backend_.control("/dev/fail", Json{{"path", "/app/latest.json"}, {"status", 200}, {"body", valid},
                                     {"content_type", "application/json"}, {"stall_ms", 3000}, {"times", 1}});
  const int before = checks_;
  u.check();
  // The clock moves as soon as the check has begun, while the backend holds its answer back for 3
  // real seconds. The wait below allows only 2, so it can be met by the limit but not by the late
  // answer.
  clock_.advance(AppUpdaterSettings().checkLimitMs);
  ASSERT_TRUE(waitFor([&] { return checks_ > before; }, 2000)) << "the limit did not end the check";
  EXPECT_FALSE(u.offered());

  backend_.control("/dev/fail", Json{{"path", "/app/latest.json"}, {"status", 200}, {"body", valid},
                                     {"content_type", "application/json"}, {"times", 1}});
  checkNow(u);
  EXPECT_TRUE(u.offered()) << "the same description in time and with 200 is offered";
}

TEST_F(UpdaterTest, ChecksEveryThirtyMinutesOnOneTimerAndOnResumeAtMostEvery180Seconds) {
  AppUpdater& u = make(clock_);
  const auto requests = [&] { return static_cast<int>(backend_.seen("/app/latest.json").size()); };
  u.computeBucket();
  u.startChecks();
  ASSERT_TRUE(waitFor([&] { return checks_ == 1; }));
  // Starting again checks at once but must not add a second timer. With two timers the 30-minute
  // step below would bring the count to 4 instead of 3.
  u.startChecks();  // the home screen built again
  ASSERT_TRUE(waitFor([&] { return checks_ == 2; }));
  clock_.advance(30 * 60 * 1000);
  ASSERT_TRUE(waitFor([&] { return checks_ == 3; }));
  test::spin(100);
  EXPECT_EQ(checks_, 3) << "one timer, however often the checks were started";

  ManualClock& fresh = laterClock_;
  AppUpdater& v = make(fresh);
  checks_ = 0;
  // At 179 seconds after creation the resume check is still too early. One second later it runs,
  // and the call right after it is refused because the 180 seconds count anew from the check that
  // ran.
  fresh.advance(179 * 1000);
  v.checkOnResume();
  fresh.advance(1000);
  v.checkOnResume();
  v.checkOnResume();
  ASSERT_TRUE(waitFor([&] { return checks_ == 1; }));
  test::spin(100);
  EXPECT_EQ(checks_, 1) << "from the updater's creation, then from the last resume check";
  // Three checks from the first updater and one from the second, counted by the backend itself.
  EXPECT_EQ(requests(), 4);
}

class ServicePathTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    AppUpdater& u = make(clock_);
    checkNow(u);
    ASSERT_TRUE(u.offered());
  }
  // One poll of the service, to its answer.
  void pollOnce() {
    // The service is asked once a second, so one second of clock time is one poll. The count rises
    // when the question is asked, not when the answer is handled, hence the short spin afterwards.
    const int before = bridge_->updStateCalls();
    clock_.advance(1000);
    ASSERT_TRUE(waitFor([&] { return bridge_->updStateCalls() > before; }));
    test::spin(30);
  }
};

TEST_F(ServicePathTest, FollowsTheServicesProgressToTheInstaller) {
  AppUpdater& u = *updater_;
  bridge_->setUpdateResult(0);
  bridge_->setUpdState("get 0");
  u.installOffered();
  ASSERT_TRUE(waitFor([&] { return u.progressKnown(); }));
  EXPECT_TRUE(u.busy());
  EXPECT_EQ(u.body(), QStringLiteral("Загружаем: 0%"));
  u.installOffered();
  test::spin(50);
  EXPECT_EQ(bridge_->updateCalls(), 1) << "a second press while busy starts nothing";

  // An answer that cannot be read, or an empty one, neither ends the attempt nor moves the bar:
  // 42% stays until "get 1.00" arrives.
  const std::pair<const char*, const char*> steps[] = {
      {"get 0.42", "Загружаем: 42%"}, {"get nonsense", "Загружаем: 42%"}, {"", "Загружаем: 42%"}, {"get 1.00", "Загружаем: 100%"}};
  for (const auto& [text, body] : steps) {
    bridge_->setUpdState(text);
    pollOnce();
    EXPECT_EQ(u.body().toStdString(), body) << text;
  }
  bridge_->setUpdState("run");
  pollOnce();
  EXPECT_TRUE(u.installing());
  EXPECT_EQ(u.progressValue(), 1.0);
  EXPECT_EQ(u.body(), QStringLiteral("Устанавливаем. Приложение закроется и откроется само, подключение восстановится"));
  const int polls = bridge_->updStateCalls();
  // Once the installer runs, a limit of 180 seconds applies and the service is asked no more. The
  // attempt still holds at 179 seconds and ends with an error at 180.
  clock_.advance(179 * 1000);
  test::spin(30);
  EXPECT_TRUE(u.installing());
  EXPECT_EQ(bridge_->updStateCalls(), polls) << "no more polls once the installer runs";
  clock_.advance(1000);
  ASSERT_TRUE(waitFor([&] { return !u.busy(); }));
  EXPECT_EQ(u.body(), QStringLiteral("установка не завершилась, перезапустите приложение"));
  EXPECT_TRUE(u.bodyIsError());
  EXPECT_FALSE(u.progressKnown());
  EXPECT_FALSE(u.installing());
}

TEST_F(ServicePathTest, EndsWithTheServicesErrorOrAfterItsTimeLimit) {
  AppUpdater& u = *updater_;
  bridge_->setUpdateResult(0);
  bridge_->setUpdState("err: файл повреждён при загрузке, попробуйте ещё раз");
  u.installOffered();
  // The progress is known as soon as the service accepts, before any state has been read. The
  // scripted error is seen only by the poll that follows, and is shown without its "err: " prefix.
  ASSERT_TRUE(waitFor([&] { return u.progressKnown(); }));
  pollOnce();
  EXPECT_EQ(u.body(), QStringLiteral("файл повреждён при загрузке, попробуйте ещё раз"));
  EXPECT_FALSE(u.busy());

  bridge_->setUpdState("get 0.50");
  u.installOffered();
  ASSERT_TRUE(waitFor([&] { return u.progressKnown(); }));
  EXPECT_FALSE(u.error().has_value()) << "a new attempt clears the old error";
  // The limit is 10 seconds, so ten polls are enough to reach it. The busy() test matters: after
  // the attempt has ended there are no more polls, and pollOnce would wait for one in vain.
  for (int i = 0; i < 10 && u.busy(); ++i) pollOnce();
  EXPECT_FALSE(u.busy());
  EXPECT_EQ(u.body(), QStringLiteral("обновление не успело скачаться, попробуйте ещё раз"));
}

TEST_F(ServicePathTest, ABridgeFailureEndsTheAttemptWithItsText) {
  AppUpdater& u = *updater_;
  // For -1 the text comes from the bridge's last error, while a call that failed outright brings
  // its own.
  const std::pair<quarlo::Result<int32_t>, const char*> cases[] = {
      {-1, "Служба quarlo не отвечает. Перезагрузите компьютер, если не поможет, переустановите приложение"},
      {quarlo::Error("не найдена библиотека libkiv.so"), "не найдена библиотека libkiv.so"},
  };
  bridge_->setLastError("Служба quarlo не отвечает. Перезагрузите компьютер, если не поможет, переустановите приложение");
  for (const auto& [result, text] : cases) {
    bridge_->setUpdateResult(result);
    u.installOffered();
    ASSERT_TRUE(waitFor([&] { return !u.busy(); }));
    EXPECT_EQ(u.body().toStdString(), text);
  }
  // A failed bridge call must not fall back to the app's own download; only a result of 1 leads
  // there.
  EXPECT_TRUE(started_.empty());
}

// Uses the system clock, because the retries and the stall limit have to run beside a real
// transfer. The installer is 10 MiB and is asked for in pieces of 4 MiB, so an undisturbed
// download takes three requests.
class AppPathTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    release({{"installer_size", 10 * 1024 * 1024}});
    AppUpdater& u = make(AppClock::system());
    checkNow(u);
    ASSERT_TRUE(u.offered());
  }
  // The started installer is the announced file.
  void expectVerified() {
    ASSERT_EQ(started_.size(), 1u);
    QFile f(started_[0]);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), 10 * 1024 * 1024);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(&f);
    EXPECT_EQ(digest.result().toHex().toStdString(), announcedSha());
    EXPECT_EQ(QFileInfo(started_[0]).fileName(), QStringLiteral("quarlo-1.1.25.exe"));
    // The file lies in a folder of its own directly below the temporary one, and that folder's
    // name starts with "quarlo-".
    EXPECT_EQ(QFileInfo(QFileInfo(started_[0]).path()).path(), tmp_.path());
    EXPECT_TRUE(QFileInfo(started_[0]).path().section('/', -1).startsWith("quarlo-"));
    EXPECT_TRUE(QFileInfo(started_[0]).isExecutable());
    EXPECT_EQ(quitWith_, 0) << "the app ends once the installer runs";
  }
};

TEST_F(AppPathTest, ABrokenConnectionResumesAtTheFirstMissingByte) {
  // The cut at 6 MiB falls inside the second piece, which covers bytes 4194304 to 8388607, so 2
  // MiB of that piece are sent before the connection breaks.
  installer({{"cut_at", 6 * 1024 * 1024}, {"times", 1}});
  installAndWait(*updater_);
  const auto asked = ranges();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "bytes=0-4194303");
  EXPECT_EQ(asked[1], "bytes=4194304-8388607");
  // The network layer drops what it still held unread (at most its 256 KiB buffer) when the
  // connection breaks, so the first byte the app lacks is at most that far before the cut, and
  // never the start of the broken piece.
  const qint64 resumed = QString::fromStdString(asked[2]).section('=', 1).section('-', 0, 0).toLongLong();
  EXPECT_LE(resumed, 6 * 1024 * 1024);
  EXPECT_GT(resumed, 6 * 1024 * 1024 - 256 * 1024 - 65536);
  EXPECT_EQ(asked[2], "bytes=" + std::to_string(resumed) + "-" + std::to_string(resumed + 4194303));
  // The third request covers 4 MiB from where it resumed. From exactly 6291456 it reaches the end
  // of the 10485760 bytes and no fourth is needed; from any earlier byte a remainder is left for
  // one more.
  if (resumed + 4194304 < 10 * 1024 * 1024) {
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[3], "bytes=" + std::to_string(resumed + 4194304) + "-" + std::to_string(resumed + 2 * 4194304 - 1));
  } else {
    EXPECT_EQ(asked.size(), 3u);
  }
  expectVerified();  // every byte once: the digest of the file is the announced one
  EXPECT_EQ(updater_->file(), started_[0]);
}

TEST_F(AppPathTest, AServerThatIgnoresRangesDeliversTheWholeFileOrFailsTheLaterPass) {
  struct Case {
    Json fault;
    std::vector<std::string> ranges;
  } cases[] = {
      {{{"range", "ignore"}}, {"bytes=0-4194303"}},
      {{{"range", "whole_past_start"}, {"times", 1}},
       {"bytes=0-4194303", "bytes=4194304-8388607", "bytes=4194304-8388607", "bytes=8388608-12582911"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    started_.clear();
    backend_.request("POST", "/dev/requests/clear");
    installer({{"clear", true}});
    installer(c.fault);
    // A new updater for each case, since one that already holds a verified file would not download
    // again.
    AppUpdater& u = make(AppClock::system());
    checkNow(u);
    installAndWait(u);
    EXPECT_EQ(ranges(), c.ranges);
    expectVerified();
  }
}

// The limit is 30 retries after failed passes. With 30 refusals the next request succeeds and the
// three pieces follow, 33 requests in all; the 31st refusal ends the download and its status
// appears in the message.
TEST_F(AppPathTest, ThirtyFailedPassesAreRetriedAndTheThirtyFirstEndsTheDownload) {
  struct Case {
    int failures;
    bool succeeds;
  } cases[] = {{30, true}, {31, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    started_.clear();
    backend_.request("POST", "/dev/requests/clear");
    backend_.control("/dev/fail", Json{{"path", installerPath().toStdString()}, {"status", 503}, {"times", c.failures}});
    AppUpdater& u = make(AppClock::system());
    checkNow(u);
    installAndWait(u);
    if (c.succeeds) {
      EXPECT_EQ(ranges().size(), 33u);  // 30 refused, then the three pieces
      expectVerified();
    } else {
      EXPECT_EQ(ranges().size(), 31u);
      EXPECT_EQ(u.body(), QStringLiteral("сервер обновлений ответил 503"));
      EXPECT_TRUE(started_.empty());
      EXPECT_FALSE(u.busy());
    }
  }
}

TEST_F(AppPathTest, AStalledPieceIsRetriedFromWhereItStopped) {
  installer({{"stall_at", 5 * 1024 * 1024}, {"stall_ms", 5000}, {"times", 1}});
  installAndWait(*updater_);
  // The second piece stops at 5 MiB, byte 5242880, and the retry starts at exactly that byte: here
  // the received bytes were already read, unlike after a broken connection. The piece length stays
  // 4194304, so the retry ends at 9437183 and the last request runs past the end of the file.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=5242880-9437183",
                                                 "bytes=9437184-13631487"}));
  expectVerified();
}

TEST_F(AppPathTest, AWrongDigestFailsAndLeavesNoFile) {
  // A well-formed digest that does not match, so the download itself succeeds and only the final
  // comparison can fail.
  release({{"sha256", std::string(64, 'a')}});
  AppUpdater& u = make(AppClock::system());
  checkNow(u);
  installAndWait(u);
  EXPECT_EQ(u.body(), QStringLiteral("файл повреждён при загрузке, попробуйте ещё раз"));
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(leftInTemp(), QStringList());
}

TEST_F(AppPathTest, AVerifiedFileIsUsedAgainByTheNextAttempt) {
  // The installer's error has no words, so the general text is shown. The download was fine, so
  // the file is kept and the second attempt starts the same path without a single new request.
  installerFails_ = true;
  installAndWait(*updater_);
  EXPECT_EQ(updater_->body(), QStringLiteral("не получилось"));
  ASSERT_TRUE(updater_->file().has_value());
  const size_t requests = ranges().size();
  installerFails_ = false;
  installAndWait(*updater_);
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[1], started_[0]);
  EXPECT_EQ(ranges().size(), requests) << "nothing fetched again";
}

}  // namespace
}  // namespace quarlo::app
