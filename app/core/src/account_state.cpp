#include "appcore/account_state.h"

#include <QPointer>

#include "appcore/app_version.h"
#include "appcore/device_model.h"
#include "appcore/tunnel_request.h"

namespace quarlo::app {
namespace {

const QString kNoConnection = QStringLiteral("Нет связи. Проверьте интернет и попробуйте ещё раз");

// Runs `f` only while `self` is alive: answers of other objects may outlive this one.
template <class F>
auto whileAlive(QObject* self, F f) {
  // QPointer becomes null when the object is destroyed, so a late call does nothing. The wrapped
  // steps after it do not run either.
  return [guard = QPointer<QObject>(self), f = std::move(f)](auto&&... args) mutable {
    if (guard) f(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

AccountState::AccountState(ApiClient api, LocalStore& store, ConnectionController& connection,
                           LinkOpener& links, AppClock& clock, AccountStateOptions options,
                           QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      store_(store),
      connection_(connection),
      links_(links),
      clock_(clock),
      options_(std::move(options)),
      waitTimer_(clock.makeTimer(false)),
      periodicTimer_(clock.makeTimer(true)) {
  // Made with the home screen, before its first sync.
  model_ = deviceModel(options_.osVersion.isEmpty() ? osVersionText() : options_.osVersion);
}

AccountState::~AccountState() = default;

void AccountState::start() {
  sync(false);
  periodicTimer_->start(kPeriodicSyncMs, [this] { sync(true); });
}

void AccountState::stop() {
  waitTimer_->stop();
  periodicTimer_->stop();
}

void AccountState::sync(bool silent, std::optional<QString> name) {
  if (syncing_ && !name) return;
  setSyncing(true);
  if (!silent) {
    setLoading(true);
    setError(std::nullopt);
  }
  const auto install = store_.textValue(QStringLiteral("install"));
  if (!install || install->isEmpty()) {
    failedOther();
    return;
  }
  Json body = Json::object();
  body["install"] = install->toStdString();
  body["model"] = model_.toStdString();
  if (name) body["name"] = name->toStdString();
  body["ver"] = appVersion().toStdString();
  body["os"] = "windows";
  body["dv"] = store_.textValue(QStringLiteral("directV")).value_or(QString()).toStdString();
  if (tunnelUp()) {
    const QString mode = connection_.status().mode;
    body["mode"] = mode.isEmpty() ? std::string("kiv") : mode.toStdString();
  }
  api_.post(QStringLiteral("/vb/api/app"), body, this, [this](ApiResult r) {
    if (!r.ok()) return failed(*r.error);
    answered(std::move(r.value));
  });
}

void AccountState::answered(Json answer) {
  const std::string state = answer.value("state", Json()).is_string() ? answer["state"].get<std::string>() : "";
  const std::optional<AccessAnswer> access = state == "ok" ? readAccess(answer) : std::nullopt;
  if (state == "ok" && !access) {
    // Access without a configuration is an answer the app cannot use.
    failedOther();
    return;
  }
  // Runs after the access is stored, or at once when there is none. The nesting fixes the order:
  // `finishAnswer` publishes the answer only after the tunnel stop and the lookup have completed.
  // Errors passed along are ignored, so a failed step does not hold up the sync.
  auto rest = [this, answer, state](quarlo::Error) {
    stopTunnelIfBlocked(state, whileAlive(this, [this, answer, state](quarlo::Error) {
      lookUpAccount(state, whileAlive(this, [this, answer](quarlo::Error) { finishAnswer(answer); }));
    }));
  };
  if (access) storeAccess(*access, answer.value("probe", Json()), whileAlive(this, rest));
  else rest({});
}

void AccountState::storeAccess(const AccessAnswer& a, const Json& probeOrder, Done next) {
  const QString& conf = a.conf;
  // Must be read before the new configuration overwrites it. A first configuration, with nothing
  // stored, does not count as a change and causes no reconnect.
  const auto stored = store_.secureValue(QStringLiteral("conf"));
  const bool confChanged = stored && *stored != conf;
  store_.setSecureValue(QStringLiteral("conf"), conf);
  store_.setInt(QStringLiteral("until"), a.until);
  const QString& ports = a.ports;
  store_.setText(QStringLiteral("ports"), ports);
  store_.setSecureValue(QStringLiteral("fb"), a.fb);
  store_.setSecureValue(QStringLiteral("turn"), a.turn);
  if (a.directV) store_.setText(QStringLiteral("directV"), *a.directV);
  store_.setText(QStringLiteral("hint"), a.hint);

  // The remembered port survives only while it still belongs to this configuration.
  const QString port = store_.textValue(QStringLiteral("port")).value_or(QString());
  // A new configuration drops the port outright. With the same one, port 8080 stays while the list
  // is "443,8080", but is cleared when the list shrinks to "443" and the Endpoint line names 443.
  if (confChanged) {
    store_.setText(QStringLiteral("port"), QString());
  } else if (!port.isEmpty() && !rememberedPortStays(conf, ports, port)) {
    store_.setText(QStringLiteral("port"), QString());
  }

  // `next` does not wait for the probe, so slow measurements do not delay the end of the sync.
  auto thenProbe = [this, order = probeOrder, next](quarlo::Error) {
    probe(order);
    next({});
  };
  if (confChanged && tunnelUp()) {
    // The running tunnel still has the old parameters. A failed reconnect shows through the
    // status poll; the account answer itself is good.
    connection_.connect(whileAlive(this, thenProbe));
    return;
  }
  thenProbe({});
}

// Only these two states take the tunnel down; for others `next` runs at once, before this returns.
void AccountState::stopTunnelIfBlocked(const std::string& state, Done next) {
  if (state != "expired" && state != "paused") return next({});
  connection_.disconnect([next](quarlo::Error) { next({}); });
}

void AccountState::lookUpAccount(const std::string& state, Done next) {
  if (state != "none" && state != "expired") return next({});
  api_.get(QStringLiteral("/vb/api/me"), this, [this, next](ApiResult r) {
    // A failed lookup replaces the earlier data with an empty object, so `bot()` then returns an
    // empty text.
    me_ = r.ok() ? r.value : Json::object();
    emit meChanged();
    next({});
  });
}

void AccountState::finishAnswer(Json answer) {
  // Stopped first, so an answer in any other state ends the waiting and at most one quick resync
  // is pending.
  waitTimer_->stop();
  if (answer.value("state", Json()) == Json("wait")) {
    waitTimer_->start(kWaitResyncMs, [this] { sync(true); });
  }
  app_ = std::move(answer);
  emit appChanged();
  finish();
}

void AccountState::failed(const ApiError& e) {
  if (e.status == 401) {
    // The session is no longer valid: a full sign-out, then the sync is over.
    signOut(whileAlive(this, [this](quarlo::Error) { finish(); }));
    return;
  }
  setError(e.message);
  finish();
}

void AccountState::failedOther() {
  setError(kNoConnection);
  finish();
}

void AccountState::finish() {
  // Both flags are cleared before the signal, so a slot of `syncFinished` can start a new sync
  // directly.
  setSyncing(false);
  setLoading(false);
  emit syncFinished();
}

// The order matters: tunnel down, then logout at the server, then the local data. The results of
// the steps are ignored, so signing out also completes offline, once the logout request has given
// up.
void AccountState::signOut(Done done) {
  connection_.disconnect(whileAlive(this, [this, done](quarlo::Error) {
    api_.post(QStringLiteral("/vb/logout"), Json::object(), this, [this, done](ApiResult) {
      store_.clearAccount(whileAlive(this, [this, done](quarlo::Error) {
        emit signedOut();
        if (done) done({});
      }));
    });
  }));
}

void AccountState::openAccountPage(const QString& section) {
  Json body = Json::object();
  body["to"] = section.toStdString();
  api_.post(QStringLiteral("/vb/api/weblink"), body, this, [this, section](ApiResult r) {
    const QString url = r.ok() ? memberText(r.value, "url") : QString();
    if (!url.isEmpty()) {
      links_.open(url);
      return;
    }
    // Without a link from the server the page opens by its plain path: "home" gives "/lk", a
    // section "plans" gives "/lk#plans".
    const QString host = options_.primaryHost.isEmpty() ? ApiSettings::product().primaryHost : options_.primaryHost;
    links_.open(QStringLiteral("https://") + host + QStringLiteral("/lk") +
                (section == QLatin1String("home") ? QString() : QLatin1Char('#') + section));
  });
}

// Every early return still calls `done`, if one was given.
void AccountState::probe(const Json& order, Done done) {
  auto end = [done] {
    if (done) done({});
  };
  if (!order.is_object()) return end();
  const qint64 now = clock_.nowSeconds();
  const qint64 last = store_.intValue(QStringLiteral("probeAt")).value_or(0);
  // The period runs from the last start: with a period of 3600 and a probe at 1000, 4599 is too
  // early and 4600 is due. A missing `probeAt` counts as 0.
  if (now - last < probePeriod(order) || tunnelUp()) return end();
  const auto targets = probeTargets(order);
  if (targets.empty()) return end();
  // Written before measuring, so a probe that fails is not repeated before the next period.
  store_.setInt(QStringLiteral("probeAt"), now);
  measureTargets(targets, options_.probe, this, [this, end](Json results) {
    Json body = Json::object();
    body["os"] = "windows";
    body["res"] = std::move(results);
    api_.post(QStringLiteral("/vb/api/probe"), body, this, [end](ApiResult) { end(); });
  });
}

QVariantMap AccountState::appMap() const { return objectMap(app_); }
QVariantMap AccountState::meMap() const { return objectMap(me_); }

QString AccountState::state() const { return app_ ? memberText(*app_, "state") : QString(); }
QString AccountState::deviceName() const { return app_ ? memberText(*app_, "name") : QString(); }
QString AccountState::bot() const { return me_ ? memberText(*me_, "bot") : QString(); }

// Like the two setters below, emits only on a real change, so repeated calls cause no extra screen
// updates.
void AccountState::setLoading(bool v) {
  if (loading_ == v) return;
  loading_ = v;
  emit loadingChanged();
}

void AccountState::setSyncing(bool v) {
  if (syncing_ == v) return;
  syncing_ = v;
  emit syncingChanged();
}

void AccountState::setError(std::optional<QString> e) {
  if (error_ == e) return;
  error_ = std::move(e);
  emit errorChanged();
}

}  // namespace quarlo::app
