#pragma once
// Whether a newer release exists, its offer on the home screen, and its installation when the
// user asks: through the tunnel service first (it runs the installer with system rights and
// brings the app back), or, when the installed service does not take updates, by downloading
// the installer here and starting it. One per process; everything here lives on the UI
// thread, bridge calls run on their own threads.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include "appcore/app_clock.h"
#include "appcore/bridge.h"
#include "appcore/installer_download.h"
#include "appcore/local_store.h"
#include "appcore/off_thread.h"
#include "appcore/release_info.h"

namespace quarlo::app {

struct AppUpdaterSettings {
  QString host;  // the primary backend host: "https://" + host + "/app/latest.json"
  QList<QSslCertificate> extraTrusted;
  int64_t ownBuild = 1002;
  int checkLimitMs = 20000;
  int checkEveryMs = 30 * 60 * 1000;
  int resumeGapSeconds = 180;
  int servicePollMs = 1000;
  int serviceLimitSeconds = 20 * 60;
  int installWaitMs = 180000;
  int ownUrlRetries = 30;
  int mirrorRetries = 4;
  DownloadLimits download;
  // Starts the downloaded installer silently; the product's is the platform's.
  std::function<quarlo::Error(const QString& path)> startInstaller;
  // Ends the app once the installer runs; the product's leaves the event loop.
  std::function<void(int code)> quit;

  // The build's host, certificate, build number and limits.
  static AppUpdaterSettings product();
};

class AppUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool offered READ offered NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(bool bodyIsError READ bodyIsError NOTIFY changed)
  // 0…1 while a download or installation runs, -1 otherwise.
  Q_PROPERTY(double progress READ progressValue NOTIFY changed)
  Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY changed)
  Q_PROPERTY(bool installing READ installing NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  AppUpdater(std::shared_ptr<Bridge> bridge, LocalStore& store, AppUpdaterSettings settings = AppUpdaterSettings::product(),
             AppClock& clock = AppClock::system(), QObject* parent = nullptr);
  ~AppUpdater() override;

  // At the home screen's start: the rollout bucket from the install id, then the first check
  // and the 30-minute timer (one timer for the process, however often the screen is rebuilt).
  void computeBucket();
  void startChecks();
  // The app came back to the foreground: a check, unless the last such one is under 180 s old.
  void checkOnResume();
  void check();
  // The card's "Обновить".
  Q_INVOKABLE void installOffered();

  const std::optional<ReleaseInfo>& offer() const { return offered_; }
  bool offered() const { return offered_.has_value(); }
  QString version() const;
  QString title() const;
  QString body() const;
  bool bodyIsError() const;
  std::optional<double> progress() const { return progress_; }
  double progressValue() const { return progress_.value_or(-1); }
  bool progressKnown() const { return progress_.has_value(); }
  const std::optional<QString>& error() const { return error_; }
  bool installing() const { return installing_; }
  bool busy() const { return busy_; }
  int bucket() const { return bucket_; }
  // The verified installer of the offer, once downloaded here.
  const std::optional<QString>& file() const { return file_; }

 signals:
  void changed();
  // A check has ended, whatever it found.
  void checked();

 private:
  void takeOffer(const ReleaseOffer& offer);
  void servicePath();
  void serviceStarted();
  void nextServicePoll();
  void onServiceText(const std::string& text);
  void appPath();
  void download(std::function<void(quarlo::Result<QString>)> done);
  void runInstaller(const QString& path);
  void fail(const QString& message);
  void setProgress(std::optional<double> p);

  std::shared_ptr<Bridge> bridge_;
  LocalStore& store_;
  const AppUpdaterSettings settings_;
  AppClock& clock_;

  std::optional<ReleaseInfo> offered_;
  std::optional<double> progress_;
  std::optional<QString> error_;
  std::optional<QString> file_;
  std::unique_ptr<AppTimer> checkTimer_;
  std::unique_ptr<AppTimer> waitTimer_;
  bool installing_ = false;
  bool busy_ = false;
  int bucket_ = -1;
  qint64 lastResumeCheck_;
  qint64 serviceSince_ = 0;
  ReleaseInfo installingRelease_;  // the offer the running attempt installs
  std::unique_ptr<InstallerDownload> download_;
  OffThread worker_;  // last: its results stop before the members above go
};

}  // namespace quarlo::app
