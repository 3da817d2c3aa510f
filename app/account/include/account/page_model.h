#pragma once
// What the models of the pages opened on the home screen share: the app's services and the
// home screen they come from (set before the component is complete), the snack bar with its
// 4 seconds on the app's clock, the backend client of the signed-in user and the way to open
// another page. A page's model dies with its page, and so do its requests' answers: replies
// are tied to the model, so a closed page changes nothing and shows nothing.
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "appcore/api_client.h"
#include "appcore/app_services.h"
#include "appcore/home_screen.h"

namespace quarlo::account {

class PageModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ANONYMOUS
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QObject* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QObject* home READ home WRITE setHome NOTIFY homeChanged)
  // The snack bar's text; empty while none shows.
  Q_PROPERTY(QString snack READ snack NOTIFY snackChanged)

 public:
  static constexpr int kSnackMs = 4000;

  explicit PageModel(QObject* parent = nullptr);
  ~PageModel() override;

  QObject* services() const { return services_; }
  void setServices(QObject* services);
  QObject* home() const { return home_; }
  void setHome(QObject* home);
  QString snack() const { return snack_; }

  // Opens another page on top (the connection check); false when no such page is registered.
  Q_INVOKABLE bool openPage(const QString& name);

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void servicesChanged();
  void homeChanged();
  void snackChanged();

 protected:
  // Called once the page has what it needs (services and home) and is complete.
  virtual void started() {}
  bool ready() const { return complete_ && services_ && home_; }
  void showSnack(const QString& text);
  // The signed-in user's client, carrying the token stored now.
  app::ApiClient api() const { return services_->api(); }
  app::AppServices& appServices() const { return *services_; }
  app::HomeScreen& homeScreen() const { return *home_; }
  // This device's configuration name; none when the device is not bound.
  std::optional<QString> deviceName() const;

 private:
  void startWhenReady();

  QPointer<app::AppServices> services_;
  QPointer<app::HomeScreen> home_;
  bool complete_ = false;
  bool started_ = false;
  QString snack_;
  std::unique_ptr<app::AppTimer> snackTimer_;
};

}  // namespace quarlo::account
