#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "appcore/file_preferences_store.h"
#include "appcore/local_store.h"
#include "appcore/status_record.h"
#include "appcore/traffic_counter.h"
#include "fake_secure_store.h"
#include "manual_clock.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

using test::FakeSecureStore;
using Mode = FakeSecureStore::Mode;

constexpr int kLimitMs = 150;  // the secure-store limit, shortened from 3 s
constexpr int kSlowMs = 600;   // a slow store answers well after it

class LocalStoreTest : public ::testing::Test {
 protected:
  QString prefsPath() const { return dir_.path() + "/prefs/preferences.json"; }

  void writePrefs(const QJsonObject& values) {
    QDir().mkpath(dir_.path() + "/prefs");
    QFile f(prefsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(values).toJson());
  }
  QJsonObject prefsOnDisk() const {
    QFile f(prefsPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  // One start: a fresh preferences store on the file and a loaded LocalStore.
  struct Start {
    std::unique_ptr<FilePreferencesStore> prefs;
    std::unique_ptr<LocalStore> store;
    quarlo::Error loadError;
  };
  Start start(SecureStore& secure) {
    Start s;
    s.prefs = std::make_unique<FilePreferencesStore>(prefsPath());
    s.store = std::make_unique<LocalStore>(secure, *s.prefs, LocalStore::Limits{kLimitMs});
    bool loaded = false;
    s.store->load([&](quarlo::Error e) {
      s.loadError = e;
      loaded = true;
    });
    EXPECT_TRUE(test::waitFor([&] { return loaded; }));
    return s;
  }
  // Lets every queued preferences write reach the disk.
  static void settle(Start& s) {
    bool done = false;
    s.store->setText("flush", "1", [&](quarlo::Error) { done = true; });
    ASSERT_TRUE(test::waitFor([&] { return done; }));
  }

  QTemporaryDir dir_;
};

TEST_F(LocalStoreTest, FirstStartMakesInstallIdThatLaterStartsKeep) {
  FakeSecureStore secure;
  QString first;
  {
    auto s = start(secure);
    ASSERT_TRUE(s.loadError.ok()) << s.loadError.text;
    first = s.store->textValue("install").value_or("");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(first).hasMatch()) << first.toStdString();
    // Awaited during the load: already on disk when the step ends.
    EXPECT_EQ(prefsOnDisk().value("install").toString(), first);
  }
  auto again = start(secure);
  EXPECT_EQ(again.store->textValue("install").value_or(""), first);
}

TEST_F(LocalStoreTest, UsableOnlyWhenEveryReadAndTheProbeWriteSucceedInTime) {
  struct Case {
    const char* name;
    Mode mode;
    QString failWritesOf;
    bool usable;
    std::vector<QString> asked;
  };
  const std::vector<QString> all = {"read quarlo.token", "read quarlo.conf", "read quarlo.fb",
                                    "read quarlo.turn", "write quarlo.probe"};
  const Case cases[] = {
      {"working", Mode::Working, "", true, all},
      {"probe write fails", Mode::Working, "quarlo.probe", false, all},
      // The first failure or time-out stops the reads at once.
      {"failing", Mode::Failing, "", false, {"read quarlo.token"}},
      {"slow", Mode::Slow, "", false, {"read quarlo.token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecureStore secure(c.mode, kSlowMs);
    secure.failWritesOf = c.failWritesOf;
    secure.data["quarlo.token"] = "t";
    auto s = start(secure);
    EXPECT_TRUE(s.loadError.ok());
    EXPECT_EQ(s.store->secureUsable(), c.usable);
    EXPECT_EQ(secure.log, c.asked);
    EXPECT_EQ(s.store->secureValue("token").has_value(), c.mode == Mode::Working);
  }
}

TEST_F(LocalStoreTest, PlainValuesOfOlderInstallationsMoveIntoTheSecureStore) {
  writePrefs({{"token", "plain-token"}, {"conf", "plain-conf"}, {"install", "0123456789abcdef0123456789abcdef"}});
  FakeSecureStore secure;
  secure.data["quarlo.token"] = "secure-token";
  auto s = start(secure);
  ASSERT_TRUE(s.store->secureUsable());
  // A value already in the secure store wins over the plain one.
  EXPECT_EQ(s.store->secureValue("token").value_or(""), "secure-token");
  EXPECT_EQ(s.store->secureValue("conf").value_or(""), "plain-conf");
  EXPECT_EQ(secure.data["quarlo.token"], "secure-token");
  EXPECT_EQ(secure.data["quarlo.conf"], "plain-conf");
  EXPECT_FALSE(s.store->textValue("token"));
  EXPECT_FALSE(s.store->textValue("conf"));
  settle(s);
  EXPECT_FALSE(prefsOnDisk().contains("token"));
  EXPECT_FALSE(prefsOnDisk().contains("conf"));
  EXPECT_EQ(prefsOnDisk().value("install").toString(), "0123456789abcdef0123456789abcdef");
}

TEST_F(LocalStoreTest, PlainValuesStayWhereTheyAreWhenTheSecureStoreIsUnusable) {
  writePrefs({{"token", "plain-token"}});
  for (Mode mode : {Mode::Failing, Mode::Slow}) {
    FakeSecureStore secure(mode, kSlowMs);
    auto s = start(secure);
    EXPECT_FALSE(s.store->secureUsable());
    EXPECT_EQ(s.store->secureValue("token").value_or(""), "plain-token");
    EXPECT_EQ(s.store->textValue("token").value_or(""), "plain-token");
    settle(s);
    EXPECT_EQ(prefsOnDisk().value("token").toString(), "plain-token");
  }
}

TEST_F(LocalStoreTest, PlainValueIsKeptWhenMovingItFails) {
  writePrefs({{"conf", "plain-conf"}});
  FakeSecureStore secure;
  secure.failWritesOf = "quarlo.conf";
  auto s = start(secure);
  ASSERT_TRUE(s.store->secureUsable());
  EXPECT_EQ(s.store->secureValue("conf").value_or(""), "plain-conf");
  // Dropping it here would lose it at the next start.
  EXPECT_EQ(s.store->textValue("conf").value_or(""), "plain-conf");
}

TEST_F(LocalStoreTest, SlowStoreKeepsNewSecretsInMemoryOnly) {
  FakeSecureStore slow(Mode::Slow, kSlowMs);
  {
    auto s = start(slow);
    ASSERT_FALSE(s.store->secureUsable());
    s.store->setSecureValue("conf", QString("[Interface]"));
    EXPECT_EQ(s.store->secureValue("conf").value_or(""), "[Interface]");
    test::spin(kSlowMs + 100);  // the slow store had every chance to take it
    settle(s);
    EXPECT_EQ(slow.data.count("quarlo.conf"), 0u);
    EXPECT_FALSE(prefsOnDisk().contains("conf"));
  }
  FakeSecureStore working;
  working.data = slow.data;
  auto next = start(working);
  EXPECT_FALSE(next.store->secureValue("conf"));
}

TEST_F(LocalStoreTest, EmptyValueDeletesEverywhere) {
  {
    FakeSecureStore secure;
    auto s = start(secure);
    s.store->setSecureValue("token", QString("abc"));
    ASSERT_TRUE(test::waitFor([&] { return secure.data.count("quarlo.token") == 1; }));
    s.store->setSecureValue("token", QString(""));
    EXPECT_FALSE(s.store->secureValue("token"));
    EXPECT_TRUE(test::waitFor([&] { return secure.data.count("quarlo.token") == 0; }));
  }
  {
    writePrefs({{"token", "plain-token"}});
    FakeSecureStore failing(Mode::Failing);
    auto s = start(failing);
    ASSERT_EQ(s.store->secureValue("token").value_or(""), "plain-token");
    s.store->setSecureValue("token", std::nullopt);
    EXPECT_FALSE(s.store->secureValue("token"));
    EXPECT_FALSE(s.store->textValue("token"));
    settle(s);
    EXPECT_FALSE(prefsOnDisk().contains("token"));
  }
}

TEST_F(LocalStoreTest, ClearAccountKeepsTheInstallationsOwnValues) {
  FakeSecureStore secure;
  secure.data = {{"quarlo.token", "t"}, {"quarlo.conf", "c"}, {"quarlo.fb", "{}"}, {"quarlo.turn", "{}"}};
  auto s = start(secure);
  ASSERT_TRUE(s.store->secureUsable());
  const QString install = s.store->textValue("install").value_or("");
  int pending = 0;
  auto done = [&](quarlo::Error e) {
    EXPECT_TRUE(e.ok()) << e.text;
    --pending;
  };
  for (const char* key : {"ports", "port", "hint", "directV"}) {
    ++pending;
    s.store->setText(key, "x", done);
  }
  for (const char* key : {"until", "probeAt", "day", "dayBytes"}) {
    ++pending;
    s.store->setInt(key, 20260101, done);
  }
  ASSERT_TRUE(test::waitFor([&] { return pending == 0; }));

  bool cleared = false;
  s.store->clearAccount([&](quarlo::Error e) {
    EXPECT_TRUE(e.ok()) << e.text;
    cleared = true;
  });
  ASSERT_TRUE(test::waitFor([&] { return cleared; }));
  for (const char* key : {"token", "conf", "fb", "turn"}) {
    EXPECT_FALSE(s.store->secureValue(key)) << key;
    EXPECT_EQ(secure.data.count(QString("quarlo.") + key), 0u) << key;
  }
  for (const char* key : {"until", "ports", "port", "hint"}) EXPECT_FALSE(prefsOnDisk().contains(key)) << key;
  EXPECT_EQ(s.store->textValue("install").value_or(""), install);
  EXPECT_EQ(s.store->textValue("directV").value_or(""), "x");
  for (const char* key : {"probeAt", "day", "dayBytes"}) EXPECT_EQ(s.store->intValue(key).value_or(0), 20260101) << key;
  for (const char* key : {"install", "directV", "probeAt", "day", "dayBytes"}) EXPECT_TRUE(prefsOnDisk().contains(key)) << key;
}

TEST_F(LocalStoreTest, WritesOfOneKeyLandInCallOrder) {
  FakeSecureStore secure;
  auto s = start(secure);
  std::vector<int> completed;
  for (int i = 1; i <= 50; ++i) s.store->setInt("dayBytes", i, [&completed, i](quarlo::Error) { completed.push_back(i); });
  // The copy in memory changes at once.
  EXPECT_EQ(s.store->intValue("dayBytes").value_or(0), 50);
  ASSERT_TRUE(test::waitFor([&] { return completed.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(completed[i], i + 1);
  EXPECT_EQ(prefsOnDisk().value("dayBytes").toInteger(), 50);
  // Texts and numbers do not stand in for each other.
  EXPECT_FALSE(s.store->textValue("dayBytes"));
  EXPECT_FALSE(s.store->intValue("install"));
}

// A file cut off mid-write (a crash, a full disk) must not hold the app back: it is kept
// beside, byte for byte, and the app starts as on a first start.
TEST_F(LocalStoreTest, DamagedPreferencesAreKeptAsideAndTheAppStartsAfresh) {
  const QByteArray truncated("{\"install\": \"abc\", \"dayBy");
  QDir().mkpath(dir_.path() + "/prefs");
  for (const char* aside : {".damaged", ".damaged-2"}) {
    {
      QFile f(prefsPath());
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(truncated);
    }
    FakeSecureStore secure;
    auto s = start(secure);
    EXPECT_TRUE(s.loadError.ok()) << s.loadError.text;
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(s.store->textValue("install").value_or("")).hasMatch());
    settle(s);
    EXPECT_EQ(prefsOnDisk().value("install").toString(), s.store->textValue("install").value_or(""));
    QFile kept(prefsPath() + aside);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << aside;
    EXPECT_EQ(kept.readAll(), truncated) << "nothing of the damaged file is lost";
  }
}

// The traffic counter stores "day" and "dayBytes" at every poll, nobody waiting: the values in
// memory follow each poll, the file follows at most once per spell, and the last copy is
// written when the store closes.
TEST_F(LocalStoreTest, BackgroundWritesAreCoalescedAndTheLastOneIsWrittenAtClose) {
  test::ManualClock clock;
  QDir().mkpath(dir_.path() + "/prefs");
  int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(notify, 0);
  auto replacements = [&] {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    ssize_t got;
    while ((got = read(notify, buf, sizeof buf)) > 0) {
      for (char* at = buf; at < buf + got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + ev->len;
        if (ev->len && std::string(ev->name) == "preferences.json") ++n;
      }
    }
    return n;
  };
  struct Run {
    const char* what;
    int polls;
  };
  for (const Run& run : {Run{"120 polls", 120}, Run{"an hour", 3600}}) {
    SCOPED_TRACE(run.what);
    QFile::remove(prefsPath());
    FakeSecureStore secure;
    auto prefs = std::make_unique<FilePreferencesStore>(prefsPath(), nullptr, clock);
    LocalStore store(secure, *prefs, LocalStore::Limits{kLimitMs});
    bool loaded = false;
    store.load([&](quarlo::Error) { loaded = true; });
    ASSERT_TRUE(test::waitFor([&] { return loaded; }));
    // A change somebody waits for goes out at once, without the clock moving.
    bool written = false;
    store.setText("hint", "fb", [&](quarlo::Error e) { written = e.ok(); });
    ASSERT_TRUE(test::waitFor([&] { return written; }));
    clock.advance(FilePreferencesStore::kCoalesceMs);  // a quiet spell before the polls

    const int watch = inotify_add_watch(notify, (dir_.path() + "/prefs").toLocal8Bit().constData(), IN_MOVED_TO);
    TrafficCounter counter(store, clock);
    StatusRecord status;
    status.on = true;
    for (int i = 1; i <= run.polls; ++i) {
      status.rx = i * 1000;
      status.tx = i * 10;
      counter.add(status);
      // The first poll only sets the counters' start.
      ASSERT_EQ(store.intValue("dayBytes").value_or(0), (i - 1) * 1010) << "poll " << i;
      clock.advance(1000);
      QCoreApplication::processEvents();
      // Halfway through the hour the file is at most one spell behind: the writes do go out
      // while values keep changing, not only at the end.
      if (i == 1800) {
        const qint64 spellAgo = (i - 1 - FilePreferencesStore::kCoalesceMs / 1000) * 1010;
        EXPECT_TRUE(test::waitFor([&] { return prefsOnDisk().value("dayBytes").toInteger() >= spellAgo; }, 3000))
            << prefsOnDisk().value("dayBytes").toInteger() << " on disk, " << spellAgo << " a spell ago";
      }
    }
    const qint64 day = store.intValue("day").value_or(0);
    prefs.reset();  // closing writes the last copy and waits for the writer
    const int count = replacements();
    inotify_rm_watch(notify, watch);
    replacements();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, run.polls * 1000 / FilePreferencesStore::kCoalesceMs + 2);
    EXPECT_EQ(prefsOnDisk().value("dayBytes").toInteger(), (run.polls - 1) * 1010);
    EXPECT_EQ(prefsOnDisk().value("day").toInteger(), day);
    EXPECT_EQ(prefsOnDisk().value("hint").toString(), "fb");
    // Written one after the other by the background thread, so a burst may come out as fewer.
    std::printf("preferences: %d file replacements seen for %d polls\n", count, run.polls);
  }
  close(notify);
}

}  // namespace
}  // namespace quarlo::app
