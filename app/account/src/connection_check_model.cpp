/*
 * Runs the connection check for a QML page and sends its result to support. A run is a chain: the
 * connectivity request, the backend, then the tunnel status; each answer fills its rows and starts
 * the next step, and the verdict ends the run. Every run has a number, and an answer that carries
 * an older one is dropped. The running_ flag covers both a check and a report being sent, so no
 * check starts during either. Services and home screen may be absent; the rows are then filled
 * from fallback values.
 */
#include "account/connection_check_model.h"

#include <QVariantMap>

#include "appcore/connectivity_check.h"
#include "appcore/diagnostic_report.h"

namespace quarlo::account {
namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ConnectionCheckModel::ConnectionCheckModel(QObject* parent) : QObject(parent) {}

ConnectionCheckModel::~ConnectionCheckModel() = default;

void ConnectionCheckModel::setServices(QObject* services) {
  if (services_ == services) return;
  services_ = services;
  emit setUpChanged();
}

void ConnectionCheckModel::setHome(QObject* home) {
  if (home_ == home) return;
  home_ = home;
  emit setUpChanged();
}

// Gives null for an unset object and for one of another type, so callers test the result before
// use.
app::AppServices* ConnectionCheckModel::appServices() const { return qobject_cast<app::AppServices*>(services_); }
app::HomeScreen* ConnectionCheckModel::homeScreen() const { return qobject_cast<app::HomeScreen*>(home_); }
app::AppClock& ConnectionCheckModel::clock() const {
  return appServices() ? appServices()->clock() : app::AppClock::system();
}

QVariantList ConnectionCheckModel::rows() const {
  QVariantList list;
  for (const CheckRow& r : rows_) {
    list << QVariantMap{{QStringLiteral("title"), text(r.title)},
                        {QStringLiteral("status"), QString::fromLatin1(statusName(r.status))},
                        {QStringLiteral("detail"), text(r.detail)}};
  }
  return list;
}

QString ConnectionCheckModel::sendLabel() const {
  return reportSent_ ? QStringLiteral("Отчёт отправлен") : QStringLiteral("Отправить отчёт в поддержку");
}

void ConnectionCheckModel::componentComplete() {
  complete_ = true;
  run();
}

void ConnectionCheckModel::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  emit stateChanged();
}

void ConnectionCheckModel::setRow(int index, CheckRow row) {
  if (rows_[index] == row) return;
  rows_[index] = std::move(row);
  emit rowsChanged();
}

void ConnectionCheckModel::run() {
  // Before componentComplete the page's properties may not be set yet, so an earlier call does
  // nothing; componentComplete then makes the first run itself.
  if (running_ || !complete_) return;
  const quint64 run = ++runs_;
  rows_ = freshRows();
  // Set directly, not through setRunning, so that the one stateChanged below announces the flag,
  // the cleared verdict and the send label together.
  running_ = true;
  reportSent_ = false;
  verdict_.clear();
  emit rowsChanged();
  emit stateChanged();

  const app::ConnectivitySettings settings =
      appServices() ? appServices()->apiSettings().connectivity : app::ConnectivitySettings::product();
  // Every answer below is tied to this object: once the page is gone, nothing arrives.
  app::checkConnectivity(settings, clock(), this, [this, run](app::ConnectivityResult r) {
    if (run != runs_) return;
    setRow(0, internetRow(r.answered, r.status, r.ms));
    // The chain goes on whatever row 0 says, so a dead network still ends with all rows filled and
    // a verdict.
    checkBackend(run);
  });
}

void ConnectionCheckModel::checkBackend(quint64 run) {
  app::AppServices* services = appServices();
  if (!services) {
    const BackendCheck none;  // as a backend that never answered
    setRow(1, backendRow(none));
    setRow(2, accessRow(none, false));
    return checkTunnel(run, std::nullopt);
  }
  services->api().get(QStringLiteral("/vb/api/check"), this, [this, run](app::ApiResult r) {
    if (run != runs_) return;
    BackendCheck check;
    std::optional<std::string> via;
    if (r.ok()) {
      check.answered = true;
      const app::Json& v = r.value;
      // A missing field, another type or an empty array all mean no active access.
      check.activeAccess = v.contains("active") && v["active"].is_array() && !v["active"].empty();
      // Otherwise via stays empty, which protectionRow reports as not checked when the tunnel is
      // on, rather than as traffic outside it.
      if (v.contains("via") && v["via"].is_string()) via = v["via"].get<std::string>();
    } else {
      check.errorStatus = r.error->status;
      check.errorMessage = r.error->message.toStdString();
    }
    // The services outlive the pages in the app; a test world that drops them first reads no store.
    app::AppServices* now = appServices();
    // An empty stored value counts as no configuration.
    const auto conf = now ? now->store().secureValue(QStringLiteral("conf")) : std::nullopt;
    setRow(1, backendRow(check));
    setRow(2, accessRow(check, conf && !conf->isEmpty()));
    checkTunnel(run, via);
  });
}

void ConnectionCheckModel::checkTunnel(quint64 run, std::optional<std::string> via) {
  app::HomeScreen* home = homeScreen();
  // Used by both paths below. It copies via and the run number because the status may arrive after
  // this function has returned.
  const auto apply = [this, run, via](const app::StatusRecord& s) {
    if (run != runs_) return;
    setRow(3, tunnelRow(s.on, s.hs, s.mode.toStdString()));
    setRow(4, protectionRow(s.on, via));
    finishRun(run);
  };
  // A default record stands in for a missing home screen, as it does below for a failed status, so
  // the run still reaches finishRun.
  if (!home) return apply({});
  // getStatus is given no context object, and apply holds a plain this, so the callback must see
  // that the model still exists before calling it.
  QPointer<ConnectionCheckModel> alive(this);
  home->connection()->getStatus([alive, apply](quarlo::Result<app::StatusRecord> r) {
    if (!alive) return;
    apply(r.ok() ? r.value : app::StatusRecord{});
  });
}

void ConnectionCheckModel::finishRun(quint64 run) {
  if (run != runs_) return;
  // The verdict and the end of the run in one update.
  verdict_ = text(verdictOf(rows_));
  running_ = false;
  emit stateChanged();
}

// Holds running_ from here until the backend answers the upload, so every early exit has to clear
// it. The report lines are copied from the rows before the diagnostics are built.
void ConnectionCheckModel::sendReport() {
  if (!canSend()) return;
  setRunning(true);
  QStringList lines;
  for (const CheckRow& r : rows_) lines << text(reportLine(r));
  app::AppServices* services = appServices();
  app::HomeScreen* home = homeScreen();
  if (!services) {
    showNotice(QStringLiteral("Нет связи с приложением"));
    return setRunning(false);
  }
  const QString device = home ? home->deviceName() : QString();
  if (home) {
    const app::DiagnosticReport report(*home->connection(), services->store());
    report.build(device, lines, this, [this](const QString& diag) { upload(diag); });
  } else {
    // Opened without the home screen: no tunnel to ask, so the report says not connected.
    upload(app::reportText(app::storedFacts(services->store(), device, lines)));
  }
}

void ConnectionCheckModel::upload(const QString& diag) {
  // Asked again because the services may have gone while the report was being built.
  if (!appServices()) return setRunning(false);
  app::Json body = app::Json::object();
  body["text"] = ("Самодиагностика: " + verdict_).toStdString();
  body["app"] = true;
  body["diag"] = diag.toStdString();
  appServices()->api().post(QStringLiteral("/vb/api/support"), body, this, [this](app::ApiResult r) {
    // Only a success changes the send label; run() sets it back for the next check.
    if (r.ok()) {
      reportSent_ = true;
    } else {
      showNotice(r.error->message);
    }
    // Cleared without setRunning so that the page learns of the new label and the end of sending
    // in one update.
    running_ = false;
    emit stateChanged();
  });
}

void ConnectionCheckModel::showNotice(const QString& message) {
  notice_ = message;
  emit noticeChanged();
  // Made at the first notice and then reused, so it stays on the clock that was in place at that
  // moment.
  if (!noticeTimer_) noticeTimer_ = clock().makeTimer(false);
  noticeTimer_->start(kNoticeMs, [this] {
    notice_.clear();
    emit noticeChanged();
  });
}

}  // namespace quarlo::account
