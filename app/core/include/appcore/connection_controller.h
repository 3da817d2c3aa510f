#pragma once
// The app's side of the bridge library: brings the tunnel up and down with the stored account
// values, polls its status once a second, derives the connection state the screens show,
// remembers the port that worked and counts the traffic. Every bridge call runs on its own
// short-lived thread; all state here lives on the UI thread and changes when a call's result
// arrives there. The home screen owns one and binds to its properties.
#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QString>

#include "appcore/app_clock.h"
#include "appcore/bridge.h"
#include "appcore/completion.h"
#include "appcore/local_store.h"
#include "appcore/off_thread.h"
#include "appcore/status_record.h"
#include "appcore/traffic_counter.h"

namespace quarlo::app {

class ConnectionController : public QObject {
  Q_OBJECT
  // "off", "connecting", "on" or "stuck".
  Q_PROPERTY(QString link READ linkText NOTIFY linkChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // The last poll's record.
  Q_PROPERTY(bool statusOn READ statusOn NOTIFY statusChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY statusChanged)
  Q_PROPERTY(qint64 rx READ rx NOTIFY statusChanged)
  Q_PROPERTY(qint64 tx READ tx NOTIFY statusChanged)
  Q_PROPERTY(qint64 since READ since NOTIFY statusChanged)
  Q_PROPERTY(QString port READ port NOTIFY statusChanged)          // empty when unknown
  Q_PROPERTY(qint64 handshakeAge READ handshakeAge NOTIFY statusChanged)  // -1 when none
  Q_PROPERTY(QString err READ err NOTIFY statusChanged)
  // Traffic.
  Q_PROPERTY(double rxRate READ rxRate NOTIFY trafficChanged)
  Q_PROPERTY(double txRate READ txRate NOTIFY trafficChanged)
  Q_PROPERTY(QList<qreal> history READ history NOTIFY trafficChanged)
  Q_PROPERTY(qint64 dayBytes READ dayBytes NOTIFY trafficChanged)

 public:
  using StatusReply = std::function<void(quarlo::Result<StatusRecord>)>;

  static constexpr int kPollMs = 1000;
  static constexpr int kBusyAfterConnectMs = 600;

  ConnectionController(std::shared_ptr<Bridge> bridge, LocalStore& store,
                       AppClock& clock = AppClock::system(), QObject* parent = nullptr);
  ~ConnectionController() override;

  // The status poll runs between start and stop (the life of the home screen).
  void start();
  void stop();

  // Brings the tunnel up with the stored values; the failure carries the library's text.
  void connect(Done done);
  // Takes the tunnel down; fails only when the library cannot be called.
  void disconnect(Done done);
  // One status query, outside the poll (the connection check uses it).
  void getStatus(StatusReply reply);
  // One poll now, shown like the timer's (the home screen's first, so a running tunnel shows
  // at once).
  void pollNow() { poll(); }
  // The big button and the tray item.
  Q_INVOKABLE void toggle();

  Link link() const;
  QString linkText() const { return linkName(link()); }
  bool busy() const { return busy_; }
  const StatusRecord& status() const { return status_; }
  bool statusOn() const { return status_.on; }
  QString mode() const { return status_.mode; }
  qint64 rx() const { return status_.rx; }
  qint64 tx() const { return status_.tx; }
  qint64 since() const { return status_.since; }
  QString port() const { return status_.port.value_or(QString()); }
  qint64 handshakeAge() const { return status_.hs.value_or(-1); }
  QString err() const { return status_.err; }
  double rxRate() const { return traffic_.rxRate(); }
  double txRate() const { return traffic_.txRate(); }
  QList<qreal> history() const { return traffic_.history(); }
  qint64 dayBytes() const { return traffic_.dayBytes(); }

  // When the tunnel came up, seconds since 1970; 0 when unknown. One value for the process:
  // it outlives the home screen, so a new sign-in keeps the tunnel's age.
  static qint64 upSince();
  static void setUpSince(qint64 value);

  // Bridge calls whose thread has not finished yet.
  int callsRunning() const { return worker_.running(); }

 signals:
  void linkChanged();
  void busyChanged();
  void statusChanged();
  void trafficChanged();
  // After every poll that got an answer: whether the state is `on` (the tray follows it).
  void polled(bool linkOn);

 private:
  struct RawStatus {
    std::string text;
    std::string lastError;
  };
  void fetchStatus(std::function<void(quarlo::Result<RawStatus>)> done);
  void poll();
  void applyPoll(const StatusRecord& record);
  void setBusy(bool busy);
  void endBusyWhenDue();
  void updateLink();

  std::shared_ptr<Bridge> bridge_;
  LocalStore& store_;
  AppClock& clock_;
  TrafficCounter traffic_;
  std::unique_ptr<AppTimer> pollTimer_;
  std::unique_ptr<AppTimer> busyTimer_;
  StatusRecord status_;
  bool busy_ = false;
  // After a connect answer: the poll whose answer may end the busy flag (0 once shown), and
  // whether its 600 ms have passed.
  quint64 busyAwaitsPoll_ = 0;
  bool busyTimeUp_ = true;
  Link shownLink_ = Link::off;
  // Polls may overlap when the service is slow; an answer older than the one shown is dropped.
  quint64 pollsStarted_ = 0;
  quint64 pollShown_ = 0;
  OffThread worker_;  // last: its results stop before the members above go
};

}  // namespace quarlo::app
