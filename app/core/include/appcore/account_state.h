#pragma once
// The signed-in account as the backend last described it, and everything that keeps it
// current: the account sync with what it stores, the re-syncs on their timers, the sign-out,
// the web account page and the background network probe. Lives on the UI thread; the home
// screen owns one for as long as the user stays signed in and binds to its properties.
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "appcore/account_answer.h"
#include "appcore/api_client.h"
#include "appcore/app_clock.h"
#include "appcore/completion.h"
#include "appcore/connection_controller.h"
#include "appcore/link_opener.h"
#include "appcore/local_store.h"
#include "appcore/network_probe.h"

namespace quarlo::app {

struct AccountStateOptions {
  // The web account page's fallback address goes to this host; empty: the build's primary host.
  QString primaryHost;
  // The operating system's version text for `model`; empty: the system's own.
  QString osVersion;
  ProbeLimits probe;
};

class AccountState : public QObject {
  Q_OBJECT
  // The last successful answer of the device endpoint (empty before the first).
  Q_PROPERTY(QVariantMap app READ appMap NOTIFY appChanged)
  Q_PROPERTY(bool hasApp READ hasApp NOTIFY appChanged)
  Q_PROPERTY(QString state READ state NOTIFY appChanged)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY appChanged)
  Q_PROPERTY(QVariantMap me READ meMap NOTIFY meChanged)
  Q_PROPERTY(QString bot READ bot NOTIFY meChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
  Q_PROPERTY(QString model READ model CONSTANT)

 public:
  static constexpr int kWaitResyncMs = 6000;
  static constexpr int kPeriodicSyncMs = 30 * 60 * 1000;

  AccountState(ApiClient api, LocalStore& store, ConnectionController& connection, LinkOpener& links,
               AppClock& clock = AppClock::system(), AccountStateOptions options = {},
               QObject* parent = nullptr);
  ~AccountState() override;

  // The home screen's start: the first sync and the 30-minute timer. stop() cancels the timers
  // (the home screen's end).
  void start();
  void stop();

  // One account sync. `name` is a device picked in the "full" state; such a call is never
  // dropped for a sync already running.
  void sync(bool silent = false, std::optional<QString> name = std::nullopt);
  Q_INVOKABLE void syncNow(bool silent) { sync(silent); }
  Q_INVOKABLE void takeOverDevice(const QString& name) { sync(false, name); }
  Q_INVOKABLE void signOut() { signOut({}); }
  void signOut(Done done);
  Q_INVOKABLE void openAccountPage(const QString& section = QStringLiteral("home"));
  // The network probe ordered by an answer's "probe" member; `done` fires when it has ended
  // (also when it did nothing).
  void probe(const Json& order, Done done = {});

  const std::optional<Json>& app() const { return app_; }
  const std::optional<Json>& me() const { return me_; }
  const std::optional<QString>& error() const { return error_; }
  QVariantMap appMap() const;
  bool hasApp() const { return app_.has_value(); }
  QString state() const;
  QString deviceName() const;
  QVariantMap meMap() const;
  QString bot() const;
  QString errorText() const { return error_.value_or(QString()); }
  bool hasError() const { return error_.has_value(); }
  bool loading() const { return loading_; }
  bool syncing() const { return syncing_; }
  const QString& model() const { return model_; }
  bool waitTimerActive() const { return waitTimer_->active(); }

 signals:
  void appChanged();
  void meChanged();
  void errorChanged();
  void loadingChanged();
  void syncingChanged();
  // A sync has ended, whatever its outcome.
  void syncFinished();
  // The sign-out has completed; the shell shows the sign-in screen.
  void signedOut();

 private:
  void answered(Json answer);
  void storeAccess(const AccessAnswer& access, const Json& probeOrder, Done next);
  void stopTunnelIfBlocked(const std::string& state, Done next);
  void lookUpAccount(const std::string& state, Done next);
  void finishAnswer(Json answer);
  void failed(const ApiError& e);
  void failedOther();
  void finish();
  void setLoading(bool v);
  void setSyncing(bool v);
  void setError(std::optional<QString> e);
  bool tunnelUp() const { return connection_.status().on; }

  ApiClient api_;
  LocalStore& store_;
  ConnectionController& connection_;
  LinkOpener& links_;
  AppClock& clock_;
  const AccountStateOptions options_;
  std::optional<Json> app_;
  std::optional<Json> me_;
  std::optional<QString> error_;
  bool loading_ = true;
  bool syncing_ = false;
  QString model_;
  std::unique_ptr<AppTimer> waitTimer_;
  std::unique_ptr<AppTimer> periodicTimer_;
};

}  // namespace quarlo::app
