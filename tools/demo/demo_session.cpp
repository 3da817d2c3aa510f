/*
 * Drives one headless run from sign-in through account sync and tunnel connection to an orderly
 * shutdown, and reports an exit status through a callback. Every step is asynchronous on the event
 * loop: a step starts work and its callback or a polled condition starts the next. The shared
 * phase tells late callbacks whether their step is still current, and keeps the shutdown from
 * starting twice. Failures, interrupts and the time limit all lead into the same shutdown, which
 * stops the ping, then the tunnel, then waits for bridge calls. Signing in for the keychain alone
 * ends earlier, without that shutdown.
 */
#include "demo_session.h"

#include <csignal>
#include <cstdio>

#include <QDeadlineTimer>
#include <QRegularExpression>

#include "appcore/kiv_library.h"

namespace quarlo::demo {
namespace {

// Limits both the wait for the log line and the polling of the sign-in check.
constexpr int kSignInLimitMs = 60000;
constexpr int kSignInCheckMs = 1000;
constexpr int kConnectLimitMs = 30000;
constexpr int kDisconnectLimitMs = 20000;
// A bridge call runs on its own thread and ends within the library's own time limits.
constexpr int kCallsLimitMs = 70000;

// Flushes each line so that output shows up at once even when stdout is a pipe or a file.
void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

// Uses steps of 1024: 512 gives "512 B/s" and 1536 gives "1.5 KiB/s".
QString rate(double bytesPerSecond) {
  if (bytesPerSecond < 1024) return QString::number(qRound64(bytesPerSecond)) + " B/s";
  if (bytesPerSecond < 1024 * 1024) return QString::number(bytesPerSecond / 1024, 'f', 1) + " KiB/s";
  return QString::number(bytesPerSecond / (1024 * 1024), 'f', 1) + " MiB/s";
}

}  // namespace

// Only prints the link; the confirmation itself comes from the URL in the backend's log.
void PrintingLinkOpener::open(const QString& url) { say("app: opens the messenger link " + url); }

// The later initializers read options_, apiSettings_ and prefsDir_, not the moved-from parameters,
// so those members must stay declared before the ones that use them.
DemoSession::DemoSession(DemoOptions options, app::ApiSettings api, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      apiSettings_(std::move(api)),
      prefs_(prefsDir_.filePath("preferences.json")),
      store_(secure_, prefs_),
      user_(options_.backendLog, apiSettings_.extraTrusted),
      controller_(std::make_shared<app::KivLibrary>(), store_) {
  statusTimer_.setInterval(1000);
  QObject::connect(&statusTimer_, &QTimer::timeout, this, [this] { printStatus(); });
  stopTimer_.setSingleShot(true);
  QObject::connect(&stopTimer_, &QTimer::timeout, this, [this] { shutDown(); });
}

DemoSession::~DemoSession() {
  if (ping_.state() != QProcess::NotRunning) {
    ping_.kill();
    ping_.waitForFinished(2000);
  }
}

void DemoSession::run(std::function<void(int)> finished) {
  finished_ = std::move(finished);
  // The sign-in limit counts from here, so loading the store and the start request use up part of
  // it.
  sinceStart_.start();
  if (!prefsDir_.isValid()) return fail("no temporary folder for the preferences");
  store_.load([this](quarlo::Error e) {
    if (e) return fail("local store: " + e.text);
    signIn();
  });
}

// An interrupt is a normal end: once the tunnel has been up, the exit status can still be 0.
// During a shutdown it does nothing.
void DemoSession::interrupt() {
  if (phase_ == Phase::stopping || phase_ == Phase::done) return;
  say("demo: interrupted");
  shutDown();
}

void DemoSession::signIn() {
  phase_ = Phase::signingIn;
  say("demo: signing in through the messenger at " + apiSettings_.primaryHost);
  const app::ApiClient anonymous(QString(), apiSettings_);
  anonymous.post(QStringLiteral("/vb/login/start"), this, [this](app::ApiResult r) {
    if (!r.ok()) return fail("sign-in start: " + r.error->message.toStdString());
    const QString nonce = QString::fromStdString(r.value.value("nonce", ""));
    const QString link = QString::fromStdString(r.value.value("link", ""));
    if (nonce.isEmpty() || link.isEmpty()) return fail("sign-in start: the answer has no nonce or link");
    links_.open(link);
    // The confirmation and the polling below run side by side. The token arrives through the
    // polling; this callback matters mainly for failure, which ends the run without waiting for
    // the time limit.
    user_.confirm(nonce, kSignInLimitMs, [this](quarlo::Error e) {
      if (e) return fail("confirmation: " + e.text);
      confirmed_ = true;
    });
    checkSignIn(nonce);
  });
}

void DemoSession::checkSignIn(const QString& nonce) {
  if (phase_ != Phase::signingIn) return;
  if (sinceStart_.elapsed() > kSignInLimitMs) return fail("sign-in: not confirmed in time");
  const app::ApiClient anonymous(QString(), apiSettings_);
  anonymous.get("/vb/login/check?nonce=" + nonce, this, [this, nonce](app::ApiResult r) {
    // The phase can change while the request is under way, for example by an interrupt, and the
    // answer must not restart the run then.
    if (phase_ != Phase::signingIn) return;
    if (!r.ok()) return fail("sign-in check: " + r.error->message.toStdString());
    if (r.value.contains("token") && r.value["token"].is_string()) {
      return syncAccount(QString::fromStdString(r.value["token"].get<std::string>()));
    }
    // An answer without a token means not confirmed yet. The next check is scheduled only after
    // this answer, so checks never overlap.
    QTimer::singleShot(kSignInCheckMs, this, [this, nonce] { checkSignIn(nonce); });
  });
}

void DemoSession::keepTokenInKeychain(const QString& token) {
  // Set before the write starts, so an interrupt can't begin a shutdown that would report a second
  // result. This path finishes by itself because the usual ending returns 1 when no tunnel came
  // up.
  phase_ = Phase::stopping;
  keychain_.write(QStringLiteral("quarlo.token"), token, [this](quarlo::Error e) {
    if (e) {
      failed_ = true;
      say("demo: failed: keychain: " + QString::fromStdString(e.text));
      phase_ = Phase::done;
      return finished_(1);
    }
    say(QStringLiteral("demo: signed in; the session token is in the keychain"));
    phase_ = Phase::done;
    finished_(0);
  });
}

void DemoSession::syncAccount(const QString& token) {
  if (options_.keychainSignIn) return keepTokenInKeychain(token);
  phase_ = Phase::syncing;
  say(QStringLiteral("demo: signed in; syncing the account"));
  store_.setSecureValue(QStringLiteral("token"), token);
  app::AccountStateOptions accountOptions;
  accountOptions.primaryHost = apiSettings_.primaryHost;
  account_ = std::make_unique<app::AccountState>(app::ApiClient(token, apiSettings_), store_, controller_, links_,
                                                 app::AppClock::system(), accountOptions);
  QObject::connect(account_.get(), &app::AccountState::syncFinished, this, [this] {
    // Only a sync that finishes in this phase moves the run on; a later one must not connect
    // again.
    if (phase_ != Phase::syncing) return;
    if (account_->hasError()) return fail("account sync: " + account_->errorText().toStdString());
    if (account_->state() != QLatin1String("ok")) {
      return fail("account sync: the account's state is \"" + account_->state().toStdString() + "\", not \"ok\"");
    }
    if (!store_.secureValue(QStringLiteral("conf"))) return fail("account sync: no tunnel configuration stored");
    say("demo: account ok, device " + account_->deviceName() + ", model " + account_->model());
    connectTunnel();
  });
  account_->sync();
}

void DemoSession::connectTunnel() {
  phase_ = Phase::connecting;
  say(QStringLiteral("demo: connecting through libkiv.so and the service"));
  controller_.start();
  statusTimer_.start();
  // The big button: the controller shows "connecting" until the poll sees the tunnel, and a
  // failure arrives the way the screen gets it, as the poll's error.
  controller_.toggle();
  printStatus();
  // An error counts as the result only once the controller is no longer busy. A link that is on
  // wins over an error text.
  when([this] { return controller_.link() == app::Link::on || (!controller_.busy() && !controller_.err().isEmpty()); },
       kConnectLimitMs,
       [this] {
         if (controller_.link() == app::Link::on) return connected();
         fail("connect: " + controller_.err().toStdString());
       },
       [this] { fail("the link did not come up: " + controller_.err().toStdString()); });
}

void DemoSession::connected() {
  // The watcher that calls this isn't cancelled by a shutdown, so the link may come up after
  // stopping has begun.
  if (phase_ != Phase::connecting) return;
  phase_ = Phase::connected;
  // Stays set after the disconnect, because the exit status depends on the tunnel having been up
  // at some point.
  reachedOn_ = true;
  say(QStringLiteral("demo: connected"));
  startPing();
  if (options_.seconds > 0) stopTimer_.start(options_.seconds * 1000);
}

void DemoSession::startPing() {
  if (options_.pingTarget.isEmpty()) return;
  say("demo: pinging " + options_.pingTarget + " through the tunnel (from namespace " + options_.clientNs + ")");
  ping_.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&ping_, &QProcess::readyRead, this, [this] { readPing(); });
  // "ip netns exec" becomes ping itself, so a signal to this process reaches ping.
  ping_.start(QStringLiteral("ip"), {"netns", "exec", options_.clientNs, "ping", "-n", "-i", "1", "-W", "2",
                                     options_.pingTarget});
}

// Output arrives in arbitrary pieces, so an unfinished line stays in the buffer. If "64 byt" comes
// first and "es from ..." with its newline later, the answer is counted once, when the line is
// complete.
void DemoSession::readPing() {
  pingOutput_ += ping_.readAll();
  qsizetype end;
  while ((end = pingOutput_.indexOf('\n')) >= 0) {
    const QString line = QString::fromUtf8(pingOutput_.left(end)).trimmed();
    pingOutput_.remove(0, end + 1);
    if (line.contains(QLatin1String(" bytes from "))) ++pingAnswers_;
    else if (line.contains(QLatin1String("packets transmitted"))) say("ping: " + line);
  }
}

void DemoSession::printStatus() {
  // A negative age means that there has been no handshake.
  const qint64 hs = controller_.handshakeAge();
  QString line = QStringLiteral("status: link %1 · endpoint %2 · handshake %3 · rx %4 · tx %5")
                     .arg(controller_.linkText(),
                          controller_.port().isEmpty() ? QStringLiteral("-") : endpointHost() + ":" + controller_.port(),
                          hs < 0 ? QStringLiteral("none") : QString::number(hs) + " s ago", rate(controller_.rxRate()),
                          rate(controller_.txRate()));
  if (!options_.pingTarget.isEmpty() && reachedOn_) line += " · ping answers " + QString::number(pingAnswers_);
  if (!controller_.err().isEmpty()) line += " · error " + controller_.err();
  say(line);
}

QString DemoSession::endpointHost() const {
  static const QRegularExpression endpoint("^Endpoint\\s*=\\s*(\\S+)\\s*$", QRegularExpression::MultilineOption);
  const auto m = endpoint.match(store_.secureValue(QStringLiteral("conf")).value_or(QString()));
  if (!m.hasMatch()) return QStringLiteral("?");
  const QString hostPort = m.captured(1);
  // Cuts at the last colon, so the colons of an IPv6 address survive: "[fd00::1]:5000" gives
  // "[fd00::1]".
  return hostPort.left(hostPort.lastIndexOf(QLatin1Char(':')));
}

void DemoSession::shutDown() {
  if (phase_ == Phase::stopping || phase_ == Phase::done) return;
  // Has to be read before the phase is overwritten; it decides whether there is a tunnel to take
  // down.
  const bool wasConnecting = phase_ == Phase::connecting || phase_ == Phase::connected;
  phase_ = Phase::stopping;
  stopTimer_.stop();
  // The ping ends first, while the tunnel is still up, so its summary isn't spoiled by losses from
  // the disconnect.
  stopPing([this, wasConnecting] {
    if (!wasConnecting) return awaitCallsThenFinish();
    disconnectTunnel();
  });
}

void DemoSession::stopPing(std::function<void()> next) {
  if (ping_.state() == QProcess::NotRunning) return next();
  // SIGINT makes ping print its summary.
  ::kill(static_cast<pid_t>(ping_.processId()), SIGINT);
  when([this] { return ping_.state() == QProcess::NotRunning; }, 3000,
       [this, next] {
         // Collects what ping wrote just before it exited, which includes the summary.
         readPing();
         next();
       },
       [this, next] {
         ping_.kill();
         next();
       });
}

void DemoSession::disconnectTunnel() {
  say(QStringLiteral("demo: disconnecting"));
  // An error here only marks the run as failed. The watcher below decides when to go on, so the
  // ending is reached once whether or not the call succeeds.
  controller_.disconnect([this](quarlo::Error e) {
    if (e) {
      failed_ = true;
      say("demo: disconnect failed: " + QString::fromStdString(e.text));
    }
  });
  when([this] { return !controller_.statusOn() && controller_.link() == app::Link::off; }, kDisconnectLimitMs,
       [this] {
         say(QStringLiteral("demo: disconnected"));
         awaitCallsThenFinish();
       },
       [this] {
         failed_ = true;
         say(QStringLiteral("demo: the tunnel did not go down in time"));
         awaitCallsThenFinish();
       });
}

void DemoSession::awaitCallsThenFinish() {
  statusTimer_.stop();
  controller_.stop();
  if (account_) account_->stop();
  // Bridge calls run on their own threads, so the result is held back until none is left or the
  // limit passes.
  when([this] { return controller_.callsRunning() == 0; }, kCallsLimitMs,
       [this] {
         phase_ = Phase::done;
         // Success needs a tunnel that came up and no recorded failure. An interrupt during
         // sign-in therefore gives 1, and one after connecting gives 0 if the disconnect works and
         // a requested ping had at least one answer.
         bool ok = !failed_ && reachedOn_;
         if (!options_.pingTarget.isEmpty() && pingAnswers_ == 0 && reachedOn_) {
           say("demo: the ping through the tunnel got no answer");
           ok = false;
         }
         finished_(ok ? 0 : 1);
       },
       [this] {
         phase_ = Phase::done;
         say(QStringLiteral("demo: bridge calls still running at exit"));
         finished_(1);
       });
}

void DemoSession::fail(const std::string& what) {
  if (phase_ == Phase::done) return;
  failed_ = true;
  say("demo: failed: " + QString::fromStdString(what));
  // The shutdown is already running and reads failed_ at its end, so recording the failure is
  // enough.
  if (phase_ == Phase::stopping) return;
  shutDown();
}

// Tests a condition every 100 ms without blocking the event loop and calls exactly one of the two
// callbacks, once. The first test comes after 100 ms, even if the condition already holds. The
// condition is tested before the deadline, so success at the last tick counts.
void DemoSession::when(std::function<bool()> cond, int limitMs, std::function<void()> f,
                       std::function<void()> onTimeout) {
  auto* timer = new QTimer(this);
  const QDeadlineTimer deadline(limitMs);
  QObject::connect(timer, &QTimer::timeout, this, [timer, deadline, cond, f, onTimeout] {
    if (cond()) {
      // Deletion is deferred because the running lambda, with the callbacks it holds, belongs to
      // the timer's connection. Stopping before the callback keeps it from firing again.
      timer->deleteLater();
      timer->stop();
      f();
    } else if (deadline.hasExpired()) {
      timer->deleteLater();
      timer->stop();
      onTimeout();
    }
  });
  timer->start(100);
}

}  // namespace quarlo::demo
