/*
 * Runs the app's start at three levels: a bare sequence of asynchronous steps with a time limit,
 * the whole AppStart over a fake secure store and a preferences file, and the handler for
 * exceptions that reach the event loop. Results come through callbacks, so the tests run the event
 * loop until they arrive and then compare them with the captured log lines. Tests that start the
 * app or install the handler clear it before they end, because its sink points into a local
 * object.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "appcore/app_start.h"
#include "appcore/file_preferences_store.h"
#include "appcore/unhandled_error.h"
#include "fake_secure_store.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

constexpr int kLimitMs = 200;  // the step limit, shortened from 6 s

// Collects log lines for the checks. The sink keeps a pointer to this object, so a Lines must stay
// in place and outlive whatever holds its sink; the tests declare it before the sequence or start
// that uses it.
struct Lines {
  QStringList lines;
  DebugSink sink() {
    return [this](const QString& l) { lines << l; };
  }
};

// A step that succeeds from the event loop after 10 ms, well inside the 200 ms limit. "fallback"
// would show up in the results only if the step were wrongly taken as failed.
StartStep answering(const QString& name, QVariant value) {
  return {name, [value](StartStep::Complete c) { QTimer::singleShot(10, [c, value] { c(value); }); }, QVariant("fallback")};
}

TEST(StartSequenceTest, StepsRunInOrderAndFailuresUseTheirValueOnFailure) {
  Lines log;
  bool lateFinished = false;
  std::vector<StartStep> steps;
  steps.push_back(answering("первый", 1));
  // Two other ways to fail: this step answers with an error before its function has even returned,
  // and the next one throws without answering at all.
  steps.push_back({"сбой", [](StartStep::Complete c) { c(quarlo::Error("диск недоступен")); }, QVariant("запасной")});
  steps.push_back({"бросок", [](StartStep::Complete) { throw std::runtime_error("исключение"); }, QVariant(-1)});
  // Never answers in time; its work goes on and finishes after the sequence has moved on.
  steps.push_back({"долгий",
                   [&lateFinished](StartStep::Complete c) {
                     // With a 200 ms limit this answers after 600 ms, about 400 ms after the
                     // sequence has given up on it. The timer writes to a local by reference, so
                     // the test waits for it before returning.
                     QTimer::singleShot(kLimitMs * 3, [&lateFinished, c] {
                       lateFinished = true;
                       c(QVariant("поздно"));
                     });
                   },
                   QVariant(false)});
  steps.push_back(answering("последний", 5));

  StartSequence sequence(std::move(steps), log.sink(), kLimitMs);
  std::optional<std::vector<QVariant>> results;
  QElapsedTimer clock;
  clock.start();
  sequence.run([&](std::vector<QVariant> r) { results = std::move(r); });
  ASSERT_TRUE(test::waitFor([&] { return results.has_value(); }));
  // The stuck step delays the start by its limit, not by its whole run.
  EXPECT_FALSE(lateFinished);
  // One value per step, at the step's own position: 1 and 5 are real answers, and the three
  // between them are the values on failure for the error, the exception and the time-out.
  EXPECT_EQ(*results, (std::vector<QVariant>{1, "запасной", -1, false, 5}));

  // Only the three failed steps log, each with its name and reason first and further text from the
  // second line on.
  ASSERT_EQ(log.lines.size(), 3);
  EXPECT_TRUE(log.lines[0].startsWith("quarlo: старт, сбой: диск недоступен\n#0 ")) << log.lines[0].toStdString();
  EXPECT_TRUE(log.lines[1].startsWith("quarlo: старт, бросок: исключение\n#0 ")) << log.lines[1].toStdString();
  EXPECT_TRUE(log.lines[2].startsWith("quarlo: старт, долгий: ")) << log.lines[2].toStdString();
  EXPECT_TRUE(log.lines[2].contains('\n'));

  ASSERT_TRUE(test::waitFor([&] { return lateFinished; }));
  // Gives anything the late answer may have queued a chance to run before the lines are counted
  // again.
  test::spin(20);
  EXPECT_EQ(log.lines.size(), 3);  // a late answer changes nothing
}

TEST(AppStartTest, LoadsTheStoreAndShowsTheDesktopShell) {
  QTemporaryDir dir;
  FilePreferencesStore prefs(dir.path() + "/preferences.json");
  test::FakeSecureStore secure;
  secure.data["quarlo.token"] = "t";
  Lines log;
  bool windowSetUp = false;
  AppPlugins plugins{&secure, &prefs, [&](Done d) {
                       windowSetUp = true;
                       d({});
                     }};
  // The options are the step limit, the store's own limit for a secure-store answer, and the log
  // sink.
  AppStart start(plugins, {kLimitMs, {kLimitMs}, log.sink()});
  std::optional<bool> television;
  start.run([&](bool tv) { television = tv; });
  ASSERT_TRUE(test::waitFor([&] { return television.has_value(); }));
  EXPECT_FALSE(*television);
  EXPECT_TRUE(windowSetUp);
  ASSERT_NE(start.store(), nullptr);
  EXPECT_TRUE(start.store()->secureUsable());
  EXPECT_EQ(start.store()->secureValue("token").value_or(""), "t");
  // The preferences file starts out missing, so the load has to create the 32-character install id
  // itself.
  EXPECT_EQ(start.store()->textValue("install").value_or("").size(), 32);
  EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("|").toStdString();
  installUnhandledErrorHandler(nullptr);
}

TEST(AppStartTest, SlowStoreStepTimesOutAndTheStoreFinishesLoadingLater) {
  QTemporaryDir dir;
  FilePreferencesStore prefs(dir.path() + "/preferences.json");
  // Each secure read takes longer than the whole step may, but stays within its own limit.
  test::FakeSecureStore secure(test::FakeSecureStore::Mode::Slow, kLimitMs / 2);
  Lines log;
  // One read takes 100 ms, within the store's 400 ms limit, but the four reads run one after
  // another and need about 400 ms, twice the 200 ms step limit. So the step times out while no
  // single read does. The empty window setup adds no log line.
  AppStart start({&secure, &prefs, {}}, {kLimitMs, {kLimitMs * 2}, log.sink()});
  std::optional<bool> television;
  start.run([&](bool tv) { television = tv; });
  ASSERT_TRUE(test::waitFor([&] { return television.has_value(); }));
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith("quarlo: старт, настройки: ")) << log.lines[0].toStdString();
  // The store can already be reached after the time-out, but it does not count as usable until its
  // load completes.
  ASSERT_NE(start.store(), nullptr);
  EXPECT_FALSE(start.store()->secureUsable());
  // Not cancelled: the reads go on and the store ends up usable.
  EXPECT_TRUE(test::waitFor([&] { return start.store()->secureUsable(); }));
  installUnhandledErrorHandler(nullptr);
}

// Throws out of event delivery for one event type and counts the next type, so a test can tell
// whether the loop survived the exception.
class Thrower : public QObject {
 public:
  int handled = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("сломалось");
    if (e->type() == QEvent::User + 1) {
      ++handled;
      return true;
    }
    return QObject::event(e);
  }
};

TEST(UnhandledErrorTest, ErrorReachingTheEventLoopIsLoggedAndTheAppGoesOn) {
  Lines log;
  installUnhandledErrorHandler(log.sink());
  Thrower target;
  // Posted events of equal priority are delivered in order, so the second one is handled only if
  // the loop outlives the first. Qt takes ownership of both.
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&target, new QEvent(static_cast<QEvent::Type>(QEvent::User + 1)));
  ASSERT_TRUE(test::waitFor([&] { return target.handled == 1; }));
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith("quarlo: необработанная ошибка: сломалось\n#0 ")) << log.lines[0].toStdString();
  installUnhandledErrorHandler(nullptr);
}

}  // namespace
}  // namespace quarlo::app
