#include "appcore/home_screen.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>

#include "appcore/app_updater.h"
#include "appcore/home_layout.h"
#include "appcore/home_texts.h"
#include "appcore/tray_controller.h"

namespace quarlo::app {
namespace {

QString toQString(const std::string& s) { return QString::fromStdString(s); }

// The look carries the lightning; the screens' own icons live with them.
QString iconUrl(const std::string& icon) {
  if (icon.empty()) return {};
  if (icon == "bolt") return QStringLiteral("qrc:/qt/qml/Quarlo/Look/icons/bolt.svg");
  return QStringLiteral("qrc:/qt/qml/Quarlo/Account/icons/") + toQString(icon) + QStringLiteral(".svg");
}

// Tolerates a missing or malformed device list: without an array the result is empty, and entries
// that are not objects are skipped. A label or name that is not text is left at its default, so
// the device still gets its place in the list.
std::vector<CardDevice> devicesOf(const std::optional<Json>& app) {
  std::vector<CardDevice> out;
  if (!app || !app->contains("devices") || !(*app)["devices"].is_array()) return out;
  for (const Json& d : (*app)["devices"]) {
    if (!d.is_object()) continue;
    CardDevice device;
    if (d.contains("label") && d["label"].is_string()) device.label = d["label"].get<std::string>();
    if (d.contains("name") && d["name"].is_string()) device.name = d["name"].get<std::string>();
    out.push_back(std::move(device));
  }
  return out;
}

}  // namespace

HomeScreenOptions HomeScreenOptions::product() {
  HomeScreenOptions o;
  o.messengerLink = QStringLiteral(QUARLO_MESSENGER_LINK);
  o.publicSite = QStringLiteral(QUARLO_PUBLIC_SITE);
  return o;
}

HomeScreen::HomeScreen(AppServices& services, std::shared_ptr<Bridge> bridge, TrayController* tray,
                       std::function<void()> onSignedOut, HomeScreenOptions options, AppUpdater* updater,
                       QObject* parent)
    : QObject(parent),
      services_(services),
      tray_(tray),
      updater_(updater),
      onSignedOut_(std::move(onSignedOut)),
      options_(std::move(options)),
      connection_(std::move(bridge), services.store(), services.clock()),
      account_(services.api(), services.store(), connection_, services.links(), services.clock(),
               options_.account),
      navigator_(options_.pages),
      noticeTimer_(services.clock().makeTimer(false)) {
  for (auto signal : {&ConnectionController::linkChanged, &ConnectionController::busyChanged,
                      &ConnectionController::statusChanged, &ConnectionController::trafficChanged}) {
    QObject::connect(&connection_, signal, this, &HomeScreen::refreshView);
  }
  for (auto signal : {&AccountState::appChanged, &AccountState::errorChanged, &AccountState::loadingChanged}) {
    QObject::connect(&account_, signal, this, &HomeScreen::refreshView);
    QObject::connect(&account_, signal, this, &HomeScreen::refreshCard);
  }
  QObject::connect(&account_, &AccountState::syncFinished, this, [this] {
    if (!pickingDevice_) return;
    pickingDevice_ = false;
    refreshCard();
  });
  QObject::connect(&account_, &AccountState::signedOut, this, &HomeScreen::end);
  refreshView();
  refreshCard();
}

// Cut before the members are destroyed, so a late state change cannot reach a screen that is being
// torn down.
HomeScreen::~HomeScreen() { QObject::disconnect(lifecycle_); }

void HomeScreen::start() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The starting state is remembered so that an app already active does not count its next
    // active report as a resume.
    appState_ = app->applicationState();
    lifecycle_ = QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                                  &HomeScreen::onApplicationState);
  }
  if (tray_) {
    // If the tray calls the action after the screen is gone, the guarded pointer reads null and
    // the press does nothing.
    QPointer<ConnectionController> connection(&connection_);
    tray_->setConnectAction([connection] {
      if (connection) connection->toggle();
    });
    QObject::connect(&connection_, &ConnectionController::polled, tray_, &TrayController::setConnected);
  }
  if (updater_) {
    updater_->computeBucket();
    updater_->startChecks();
  }
  account_.start();
  connection_.start();
  connection_.pollNow();
}

void HomeScreen::end() {
  if (ended_) return;
  ended_ = true;
  QObject::disconnect(lifecycle_);
  connection_.stop();
  account_.stop();
  noticeTimer_->stop();
  // Nothing of the signed-out user stays open on top.
  navigator_.closeAll();
  if (onSignedOut_) onSignedOut_();
}

void HomeScreen::onApplicationState(Qt::ApplicationState state) {
  // Only the step from another state into active counts: inactive to active syncs, active to
  // active does not. The state is stored before the early return so the next comparison stays
  // right.
  const bool resumedNow = state == Qt::ApplicationActive && appState_ != Qt::ApplicationActive;
  appState_ = state;
  if (!resumedNow || ended_) return;
  account_.sync(true);
  if (updater_) updater_->checkOnResume();
  emit resumed();
}

QObject* HomeScreen::updater() const { return updater_; }

bool HomeScreen::hasConf() const {
  const auto conf = services_.store().secureValue(QStringLiteral("conf"));
  return conf && !conf->isEmpty();
}

void HomeScreen::refreshView() {
  const Link link = connection_.link();
  StatusInputs in;
  in.link = link;
  in.hasConf = hasConf();
  in.loading = account_.loading();
  in.statusOn = connection_.statusOn();
  in.since = connection_.since();
  in.now = services_.clock().nowSeconds();

  View v;
  v.link = linkName(link);
  v.pill = toQString(pillText(link));
  v.status = toQString(app::statusText(in));
  v.buttonLabel = toQString(app::buttonLabel(link));
  v.buttonEnabled = app::buttonEnabled(in.hasConf, in.loading, in.statusOn);
  if (link == Link::off) v.error = connection_.err();
  v.trafficVisible = app::trafficVisible(link, connection_.rx(), connection_.tx());
  v.rates = toQString(trafficRatesLine(connection_.rxRate(), connection_.txRate()));
  v.amounts = toQString(trafficAmountsLine(connection_.rx() + connection_.tx(), connection_.dayBytes()));
  // The history changes with every poll while the block shows; the rest only when it differs.
  if (v == view_ && !v.trafficVisible) return;
  view_ = std::move(v);
  emit viewChanged();
}

void HomeScreen::refreshCard() {
  AccountCardInputs in;
  in.hasError = account_.hasError();
  in.error = account_.errorText().toStdString();
  in.hasApp = account_.hasApp();
  in.state = account_.state().toStdString();
  in.hasConf = hasConf();
  in.devices = devicesOf(account_.app());
  in.until = services_.store().intValue(QStringLiteral("until")).value_or(0);
  in.utcOffsetSeconds = QDateTime::fromSecsSinceEpoch(in.until).offsetFromUtc();
  in.model = account_.model().toStdString();
  card_ = accountCard(in);

  QVariantList rows;
  for (const CardRow& r : card_.rows) rows << QVariantMap{{"label", toQString(r.label)}, {"value", toQString(r.value)}};
  QVariantList buttons;
  for (const CardButton& b : card_.buttons) {
    buttons << QVariantMap{{"label", toQString(b.label)},
                           {"icon", iconUrl(b.icon)},
                           {"primary", b.primary},
                           {"autofocus", b.autofocus},
                           {"busy", b.action == CardAction::pickDevice && pickingDevice_}};
  }
  QVariantMap map{{"kind", toQString(card_.kind)},   {"caption", toQString(card_.caption)}, {"title", toQString(card_.title)},
                  {"text", toQString(card_.text)},   {"progress", card_.progress},  {"rows", rows},
                  {"buttons", buttons}};
  if (map == cardMap_) return;
  cardMap_ = std::move(map);
  emit cardChanged();
}

bool HomeScreen::pressButton() {
  if (view_.buttonEnabled) {
    connection_.toggle();
    return true;
  }
  notice_ = toQString(disabledNotice(account_.loading()));
  emit noticeChanged();
  noticeTimer_->start(kNoticeMs, [this] {
    notice_.clear();
    emit noticeChanged();
  });
  emit focusCardsRequested();
  return false;
}

void HomeScreen::cardAction(int index) {
  if (index < 0 || index >= static_cast<int>(card_.buttons.size())) return;
  const CardButton b = card_.buttons[static_cast<size_t>(index)];
  switch (b.action) {
    case CardAction::openPlans:
      account_.openAccountPage(QStringLiteral("plans"));
      break;
    case CardAction::openHome:
      account_.openAccountPage(QStringLiteral("home"));
      break;
    case CardAction::retrySync:
      account_.sync(false);
      break;
    case CardAction::pickDevice:
      if (pickingDevice_) return;  // the buttons are busy meanwhile
      pickingDevice_ = true;
      refreshCard();
      account_.sync(false, toQString(b.device));
      break;
  }
}

// Prefers the messenger when the account names a bot; otherwise opens the site's /lk page.
void HomeScreen::openSupport() {
  const QString bot = account_.bot();
  if (!bot.isEmpty()) {
    services_.links().open(options_.messengerLink + bot);
    return;
  }
  // Without a configured public site the address is built from the primary API host over https.
  const QString site = options_.publicSite.isEmpty()
                           ? QStringLiteral("https://") + services_.apiSettings().primaryHost
                           : options_.publicSite;
  services_.links().open(site + QStringLiteral("/lk"));
}

void HomeScreen::openAccount() { account_.openAccountPage(QStringLiteral("home")); }

void HomeScreen::refresh() { account_.sync(true); }

bool HomeScreen::twoColumns(qreal width) const { return app::twoColumns(width); }

QVariantMap HomeScreen::statusSizes(bool two, qreal leftHeight, qreal columnWidth, qreal windowWidth,
                                    qreal windowHeight) const {
  // leftHeight matters only with two columns; the other three measures matter only with one.
  const StatusSizes s = two ? twoColumnSizes(leftHeight) : oneColumnSizes(columnWidth, windowWidth, windowHeight);
  return {{"emblemWidth", s.emblemWidth}, {"buttonDiameter", s.buttonDiameter}, {"gapBelowButton", s.gapBelowButton}};
}

}  // namespace quarlo::app
