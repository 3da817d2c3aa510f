#pragma once
// The connection check page's behaviour: one sequential run over five rows (the device's own
// internet, the backend, the access, the tunnel, the traffic's path), a verdict, and one report
// upload per run. ConnectionCheckScreen.qml only binds to it. Everything runs on the UI thread;
// the page's model dies with the page, and every answer that arrives after that is dropped, so
// a run left behind changes nothing.
#include <memory>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "account/check_rules.h"
#include "appcore/app_clock.h"
#include "appcore/app_services.h"
#include "appcore/home_screen.h"

namespace quarlo::account {

class ConnectionCheckModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // Set before the component is complete (the page hands on what it was given): the app's
  // services (store, backend client, clock, connectivity settings) and the home screen (the
  // connection controller, the device's name).
  Q_PROPERTY(QObject* services READ services WRITE setServices NOTIFY setUpChanged)
  Q_PROPERTY(QObject* home READ home WRITE setHome NOTIFY setUpChanged)
  // [{title, status ("wait", "ok", "warn", "bad"), detail}] in the fixed order.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(bool running READ running NOTIFY stateChanged)
  Q_PROPERTY(bool reportSent READ reportSent NOTIFY stateChanged)
  // Empty while there is none.
  Q_PROPERTY(QString verdict READ verdict NOTIFY stateChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY stateChanged)
  // The snack bar's text; empty while none shows.
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

 public:
  static constexpr int kNoticeMs = 4000;

  explicit ConnectionCheckModel(QObject* parent = nullptr);
  ~ConnectionCheckModel() override;

  QObject* services() const { return services_; }
  void setServices(QObject* services);
  QObject* home() const { return home_; }
  void setHome(QObject* home);

  QVariantList rows() const;
  const CheckRows& checkRows() const { return rows_; }
  bool running() const { return running_; }
  bool reportSent() const { return reportSent_; }
  QString verdict() const { return verdict_; }
  bool canSend() const { return !running_ && !reportSent_ && !verdict_.isEmpty(); }
  QString sendLabel() const;
  QString notice() const { return notice_; }

  // "Проверить ещё раз" (and the page's opening); ignored while running.
  Q_INVOKABLE void run();
  // "Отправить отчёт в поддержку"; ignored unless canSend.
  Q_INVOKABLE void sendReport();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void setUpChanged();
  void rowsChanged();
  void stateChanged();
  void noticeChanged();

 private:
  app::AppServices* appServices() const;
  app::HomeScreen* homeScreen() const;
  app::AppClock& clock() const;
  void setRow(int index, CheckRow row);
  void checkBackend(quint64 run);
  void checkTunnel(quint64 run, std::optional<std::string> via);
  void finishRun(quint64 run);
  void upload(const QString& diag);
  void showNotice(const QString& text);
  void setRunning(bool running);

  QPointer<QObject> services_;
  QPointer<QObject> home_;
  CheckRows rows_ = freshRows();
  bool running_ = false;
  bool reportSent_ = false;
  bool complete_ = false;
  QString verdict_;
  QString notice_;
  quint64 runs_ = 0;  // the answers of an earlier run are dropped
  std::unique_ptr<app::AppTimer> noticeTimer_;
};

}  // namespace quarlo::account
