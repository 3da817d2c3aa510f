#include "appcore/app_updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "appcore/api_settings.h"
#include "appcore/app_version.h"
#include "installer_start.h"

namespace quarlo::app {
namespace {

const QString kNotFinished = QStringLiteral("установка не завершилась, перезапустите приложение");
const QString kTooSlow = QStringLiteral("обновление не успело скачаться, попробуйте ещё раз");
const QString kCorrupt = QStringLiteral("файл повреждён при загрузке, попробуйте ещё раз");
const QString kFailed = QStringLiteral("не получилось");

// An error may carry a code but no text; the card still needs something to show.
QString message(const quarlo::Error& e) { return e.text.empty() ? kFailed : QString::fromStdString(e.text); }

}  // namespace

AppUpdaterSettings AppUpdaterSettings::product() {
  AppUpdaterSettings s;
  const ApiSettings& api = ApiSettings::product();
  s.host = api.primaryHost;
  s.extraTrusted = api.extraTrusted;
  s.download.extraTrusted = api.extraTrusted;
  s.ownBuild = appBuild();
  s.startInstaller = startInstallerSilently;
  s.quit = [](int code) { QCoreApplication::exit(code); };
  return s;
}

// waitTimer_ is single-shot and serves both the service polls and the wait for the installer,
// which do not overlap. lastResumeCheck_ starts at the present, so a resume soon after launch
// makes no extra check.
AppUpdater::AppUpdater(std::shared_ptr<Bridge> bridge, LocalStore& store, AppUpdaterSettings settings, AppClock& clock,
                       QObject* parent)
    : QObject(parent),
      bridge_(std::move(bridge)),
      store_(store),
      settings_(std::move(settings)),
      clock_(clock),
      waitTimer_(clock.makeTimer(false)),
      lastResumeCheck_(clock.nowSeconds()),
      worker_(this) {}

AppUpdater::~AppUpdater() = default;

QString AppUpdater::version() const {
  return offered_ ? QString::fromStdString(offered_->version) : QString();
}

QString AppUpdater::title() const { return offered_ ? QStringLiteral("Версия ") + version() : QString(); }

QString AppUpdater::body() const {
  const std::optional<std::string> e = error_ ? std::optional(error_->toStdString()) : std::nullopt;
  return QString::fromStdString(updateCardBody(installing_, progress_, e).text);
}

// Installing and progress take precedence over an error, matching the state in which the card
// shows one.
bool AppUpdater::bodyIsError() const { return !installing_ && !progress_ && error_.has_value(); }

// The bucket comes from the stored install value, so the store must be loaded first. Until this is
// called, check() works with whatever bucket_ holds.
void AppUpdater::computeBucket() {
  bucket_ = rolloutBucket(store_.textValue(QStringLiteral("install")).value_or(QString()).toStdString());
}

// Calling this again checks at once but does not start a second repeating timer.
void AppUpdater::startChecks() {
  check();
  if (checkTimer_) return;
  checkTimer_ = clock_.makeTimer(true);
  checkTimer_->start(settings_.checkEveryMs, [this] { check(); });
}

void AppUpdater::checkOnResume() {
  const qint64 now = clock_.nowSeconds();
  if (now - lastResumeCheck_ < settings_.resumeGapSeconds) return;
  lastResumeCheck_ = now;
  check();
}

void AppUpdater::check() {
  const QUrl url(QStringLiteral("https://") + settings_.host + QStringLiteral("/app/latest.json"), QUrl::StrictMode);
  if (settings_.host.isEmpty() || !url.isValid() || url.host().isEmpty()) return;
  QNetworkRequest request(url);
  if (!settings_.extraTrusted.isEmpty()) {
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(settings_.extraTrusted);
    request.setSslConfiguration(tls);
  }
  auto* manager = new QNetworkAccessManager(this);
  QNetworkReply* reply = manager->get(request);
  // The limit runs on the app's clock; the timer lives as long as the reply's connection.
  std::shared_ptr<AppTimer> limit = clock_.makeTimer(false);
  limit->start(settings_.checkLimitMs, [reply = QPointer<QNetworkReply>(reply)] {
    if (reply) reply->abort();
  });
  // A description is small: a longer body is cut off at once instead of filling memory.
  connect(reply, &QNetworkReply::readyRead, reply, [reply] {
    if (reply->bytesAvailable() > static_cast<qint64>(kMaxLatestBytes)) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, manager, limit] {
    limit->stop();
    reply->deleteLater();
    manager->deleteLater();
    // Every failure of a check is silent and leaves the offer as it was; only a 200 answer
    // is a description (an error page may hold anything).
    const bool described = reply->error() == QNetworkReply::NoError &&
                           reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    const auto offer = described ? readLatest(reply->read(kMaxLatestBytes + 1).toStdString()) : std::nullopt;
    if (offer && (bucket_ < 0 || bucket_ < offer->pct)) takeOffer(*offer);
    emit checked();
  });
}

// Only builds above our own count. The same build offered again changes nothing, which keeps an
// already downloaded file; a different one replaces the offer even if its number is lower than the
// one offered before.
void AppUpdater::takeOffer(const ReleaseOffer& offer) {
  if (offer.release.build <= settings_.ownBuild) return;
  if (offered_ && offered_->build == offer.release.build) return;
  offered_ = offer.release;
  file_.reset();  // the file belongs to the offer it was downloaded for
  emit changed();
}

void AppUpdater::installOffered() {
  // busy_ stays set until fail() clears it, so a second press during an installation does nothing.
  if (!offered_ || busy_) return;
  busy_ = true;
  error_.reset();
  // A copy, because a check may replace offered_ while this installation is under way.
  installingRelease_ = *offered_;
  emit changed();
  servicePath();
}

// The worker's task holds its own reference to the bridge and touches no member. Result 0 means
// the service has begun, a positive one sends us to appPath(), a negative one is a failure.
void AppUpdater::servicePath() {
  auto bridge = bridge_;
  worker_.run<quarlo::Result<int32_t>>(
      [bridge]() -> quarlo::Result<int32_t> {
        auto started = bridge->update();
        if (!started.ok() || started.value >= 0) return started;
        auto why = bridge->error();
        if (!why.ok()) return why.error;
        // The code goes along with the text, so the failure stays a failure even when the message
        // is empty.
        return quarlo::Error(why.value, started.value);
      },
      [this](quarlo::Result<int32_t> started) {
        if (!started.ok()) return fail(message(started.error));
        if (started.value == 0) return serviceStarted();
        appPath();  // an older service that does not take updates
      });
}

void AppUpdater::serviceStarted() {
  setProgress(0.0);
  serviceSince_ = clock_.nowSeconds();
  nextServicePoll();
}

// Polls form a chain: the next one is armed only after the previous answer was handled, so they
// never overlap. The time limit is tested before each one, counted from serviceStarted().
void AppUpdater::nextServicePoll() {
  if (clock_.nowSeconds() - serviceSince_ >= settings_.serviceLimitSeconds) return fail(kTooSlow);
  waitTimer_->start(settings_.servicePollMs, [this] {
    auto bridge = bridge_;
    worker_.run<quarlo::Result<std::string>>([bridge] { return bridge->updState(); },
                                             [this](quarlo::Result<std::string> text) {
                                               // A failed query becomes empty text, which matches
                                               // no state below and simply leads to another poll
                                               // until the limit.
                                               onServiceText(text.ok() ? text.value : std::string());
                                             });
  });
}

void AppUpdater::onServiceText(const std::string& text) {
  // "get 0.42" gives a progress of 0.42; a number that does not parse leaves the last progress
  // standing.
  if (text.rfind("get ", 0) == 0) {
    bool ok = false;
    const double value = QString::fromStdString(text.substr(4)).toDouble(&ok);
    if (ok) setProgress(value);
    return nextServicePoll();
  }
  if (text == "run") {
    // Set before setProgress(), whose changed() then shows both at once.
    installing_ = true;
    setProgress(1.0);
    // The installer the service started closes this process; still running means it did not.
    waitTimer_->start(settings_.installWaitMs, [this] { fail(kNotFinished); });
    return;
  }
  // The text after the five characters of "err: " is shown to the user as it is.
  if (text.rfind("err: ", 0) == 0) return fail(QString::fromStdString(text.substr(5)));
  nextServicePoll();
}

void AppUpdater::appPath() {
  // A file kept from an earlier try is already verified, so a retry after a failed installer start
  // skips the download.
  if (file_) return runInstaller(*file_);
  download([this](quarlo::Result<QString> path) {
    if (!path.ok()) return fail(message(path.error));
    // If another offer arrived during the download, the file is still installed now but not kept
    // for that offer.
    if (offered_ && *offered_ == installingRelease_) file_ = path.value;
    runInstaller(path.value);
  });
}

void AppUpdater::download(std::function<void(quarlo::Result<QString>)> done) {
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quarlo-XXXXXX"));
  if (!folder.isValid()) return done(quarlo::Error(folder.errorString().toStdString()));
  folder.setAutoRemove(false);  // the installer runs from it after the app has gone
  const QString path = folder.path() + QLatin1Char('/') + QString::fromStdString(installerFileName(installingRelease_.version));
  setProgress(0.0);

  // The callback compares against this copy, so the digest checked is the one of the release the
  // download began with.
  const ReleaseInfo release = installingRelease_;
  const qint64 size = release.size;
  // 25 of 100 bytes give 0.25; an unknown size shows 0 instead of dividing by zero.
  auto progress = [this, size](qint64 received) { setProgress(size < 1 ? 0.0 : static_cast<double>(received) / size); };
  // The release's own address is the only source today; a mirror would get fewer retries and,
  // failing, hand over to the next source.
  download_ = std::make_unique<InstallerDownload>(
      QUrl(QString::fromStdString(release.url)), path, size, settings_.ownUrlRetries, settings_.download, clock_,
      progress, [this, path, release, done = std::move(done)](quarlo::Result<QString> digest) {
        download_.release()->deleteLater();  // this callback runs inside it
        // The digests are compared as text, so letter case counts.
        if (digest.ok() && digest.value.toStdString() == release.sha256) {
          QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
          return done(path);
        }
        // The file goes first, because rmdir removes only an empty folder.
        QFile::remove(path);
        QDir().rmdir(QFileInfo(path).path());
        done(digest.ok() ? quarlo::Error(kCorrupt.toStdString()) : digest.error);
      });
  download_->start();
}

// Without a start function this fails with the general text, since the empty error carries none.
// Quitting comes only after the installer has started.
void AppUpdater::runInstaller(const QString& path) {
  const quarlo::Error started = settings_.startInstaller ? settings_.startInstaller(path) : quarlo::Error("");
  if (started || !settings_.startInstaller) return fail(message(started));
  if (settings_.quit) settings_.quit(0);
}

// Stopping the timer keeps a waiting poll or installer timeout from acting on an installation that
// has ended. The offer and any downloaded file stay, so installOffered() can be called again.
void AppUpdater::fail(const QString& text) {
  waitTimer_->stop();
  error_ = text.isEmpty() ? kFailed : text;
  busy_ = false;
  installing_ = false;
  progress_.reset();
  emit changed();
}

void AppUpdater::setProgress(std::optional<double> p) {
  progress_ = p;
  emit changed();
}

}  // namespace quarlo::app
