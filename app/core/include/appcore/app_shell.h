#pragma once
// The root of the app's screens: whether somebody is signed in, and the home screen of the
// signed-in user. AppShell.qml shows the registry's "signin" page or the home screen and
// cross-fades between them; this object decides which.
#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "appcore/app_services.h"
#include "appcore/page_registry.h"

namespace quarlo::app {

class AppShell : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
  // The home screen's model of the signed-in user; after a sign-out it stays (stopped) until
  // the next sign-in replaces it, so the fading screen keeps its bindings.
  Q_PROPERTY(QObject* home READ home NOTIFY homeChanged)
  Q_PROPERTY(quarlo::app::PageRegistry* pages READ pages CONSTANT)
  Q_PROPERTY(quarlo::app::AppServices* services READ services CONSTANT)

 public:
  static constexpr int kCrossFadeMs = 500;

  // Makes and starts the home screen of a user who just signed in (or was signed in at
  // start); it calls `onSignedOut` at the end of its sign-out.
  using HomeFactory = std::function<QObject*(std::function<void()> onSignedOut, QObject* parent)>;

  AppShell(AppServices& services, PageRegistry& pages, HomeFactory makeHome, QObject* parent = nullptr);
  ~AppShell() override;

  bool signedIn() const { return signedIn_; }
  QObject* home() const { return home_; }
  PageRegistry* pages() const { return &pages_; }
  AppServices* services() const { return &services_; }

  // The sign-in screen's callback: stores the session token (an empty one deletes it) and
  // shows the home screen.
  Q_INVOKABLE void signIn(const QString& token);

 signals:
  void signedInChanged();
  void homeChanged();

 private:
  void showHome();
  void signedOut();

  AppServices& services_;
  PageRegistry& pages_;
  HomeFactory makeHome_;
  bool signedIn_ = false;
  QPointer<QObject> home_;
};

}  // namespace quarlo::app
