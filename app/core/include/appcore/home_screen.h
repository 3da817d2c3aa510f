#pragma once
// The model of the signed-in user's home screen: it owns the account state and the connection
// controller for as long as the user stays signed in, turns them into the texts and flags
// HomeScreen.qml binds to (through the Qt-free rules of home_texts.h and account_card.h), and
// runs the screen's actions. Lives on the UI thread.
#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "appcore/account_card.h"
#include "appcore/account_state.h"
#include "appcore/app_services.h"
#include "appcore/bridge.h"
#include "appcore/connection_controller.h"

namespace quarlo::app {

class AppUpdater;
class TrayController;

struct HomeScreenOptions {
  // Precedes the support bot's user name; a build setting.
  QString messengerLink;
  // The product's public site for the support tile without a bot; empty: the primary backend host.
  QString publicSite;
  AccountStateOptions account;

  static HomeScreenOptions product();
};

class HomeScreen : public QObject {
  Q_OBJECT
  Q_PROPERTY(quarlo::app::ConnectionController* connection READ connection CONSTANT)
  Q_PROPERTY(quarlo::app::AccountState* account READ account CONSTANT)
  // What the status area and the header show; viewChanged covers them all.
  Q_PROPERTY(QString link READ link NOTIFY viewChanged)
  Q_PROPERTY(QString pill READ pill NOTIFY viewChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY viewChanged)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY viewChanged)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY viewChanged)
  Q_PROPERTY(bool connecting READ connecting NOTIFY viewChanged)
  Q_PROPERTY(qreal intensity READ intensity NOTIFY viewChanged)
  Q_PROPERTY(bool showCheckLink READ showCheckLink NOTIFY viewChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
  Q_PROPERTY(bool trafficVisible READ trafficVisible NOTIFY viewChanged)
  Q_PROPERTY(QString ratesLine READ ratesLine NOTIFY viewChanged)
  Q_PROPERTY(QString amountsLine READ amountsLine NOTIFY viewChanged)
  Q_PROPERTY(QList<qreal> history READ history NOTIFY viewChanged)
  // The account card: kind, caption, title, text, progress, rows [{label, value}],
  // buttons [{label, icon, primary, autofocus, busy}]; kind "" means no card.
  Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)
  // The notice at the bottom of the window; empty while none shows.
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY cardChanged)
  // The process's updater (the update card binds to it); null without one.
  Q_PROPERTY(QObject* updater READ updater CONSTANT)

 public:
  static constexpr int kNoticeMs = 4000;

  HomeScreen(AppServices& services, std::shared_ptr<Bridge> bridge, TrayController* tray,
             std::function<void()> onSignedOut, HomeScreenOptions options = HomeScreenOptions::product(),
             AppUpdater* updater = nullptr, QObject* parent = nullptr);
  ~HomeScreen() override;

  // The screen's start, in order: the lifecycle notices, the tray's connect action, the
  // update checks, the first sync with its 30-minute timer, the status poll.
  void start();

  ConnectionController* connection() { return &connection_; }
  AccountState* account() { return &account_; }

  QString link() const { return view_.link; }
  QString pill() const { return view_.pill; }
  QString statusText() const { return view_.status; }
  QString buttonLabel() const { return view_.buttonLabel; }
  bool buttonEnabled() const { return view_.buttonEnabled; }
  bool connecting() const { return view_.link == QLatin1String("connecting"); }
  qreal intensity() const { return view_.link == QLatin1String("on") ? 1.0 : 0.0; }
  bool showCheckLink() const { return view_.link == QLatin1String("stuck"); }
  QString errorText() const { return view_.error; }
  bool trafficVisible() const { return view_.trafficVisible; }
  QString ratesLine() const { return view_.rates; }
  QString amountsLine() const { return view_.amounts; }
  QList<qreal> history() const { return connection_.history(); }
  QVariantMap card() const { return cardMap_; }
  QString notice() const { return notice_; }
  QString deviceName() const { return account_.deviceName(); }
  QObject* updater() const;

  // The connect button: `toggle` while enabled, else the notice and the focus to the cards
  // (focusCardsRequested). Returns whether it toggled.
  Q_INVOKABLE bool pressButton();
  // A button of the account card, by its position in card.buttons.
  Q_INVOKABLE void cardAction(int index);
  // The tiles "Поддержка" and "Кабинет".
  Q_INVOKABLE void openSupport();
  Q_INVOKABLE void openAccount();
  // Pull to refresh and the settings page's saved options: a silent sync.
  Q_INVOKABLE void refresh();

  // Layout rules for the QML.
  Q_INVOKABLE bool twoColumns(qreal width) const;
  // {emblemWidth, buttonDiameter, gapBelowButton}.
  Q_INVOKABLE QVariantMap statusSizes(bool twoColumns, qreal leftHeight, qreal columnWidth,
                                      qreal windowWidth, qreal windowHeight) const;

 signals:
  void viewChanged();
  void cardChanged();
  void noticeChanged();
  void focusCardsRequested();
  // The app came back to the foreground (a silent sync runs; the updater may check too).
  void resumed();

 private:
  struct View {
    QString link, pill, status, buttonLabel, error, rates, amounts;
    bool buttonEnabled = false, trafficVisible = false;
    bool operator==(const View&) const = default;
  };
  void refreshView();
  void refreshCard();
  void end();
  void onApplicationState(Qt::ApplicationState state);
  bool hasConf() const;

  AppServices& services_;
  TrayController* tray_;
  AppUpdater* updater_;
  std::function<void()> onSignedOut_;
  const HomeScreenOptions options_;
  ConnectionController connection_;
  AccountState account_;  // after the controller: it refers to it
  std::unique_ptr<AppTimer> noticeTimer_;
  View view_;
  AccountCard card_;
  QVariantMap cardMap_;
  QString notice_;
  bool pickingDevice_ = false;
  bool ended_ = false;
  Qt::ApplicationState appState_ = Qt::ApplicationActive;
  QMetaObject::Connection lifecycle_;
};

}  // namespace quarlo::app
