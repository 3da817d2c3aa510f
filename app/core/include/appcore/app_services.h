#pragma once
// What every screen of the app stands on, handed to the pages the shell opens (their root
// item's `services` property): the local store, the backend settings, the link opener and the
// clock. Screens' C++ models take it as a property and reach the objects from C++; QML only
// passes it on.
#include <QObject>

#include "appcore/api_client.h"
#include "appcore/api_settings.h"
#include "appcore/app_clock.h"
#include "appcore/link_opener.h"
#include "appcore/local_store.h"

namespace quarlo::app {

class AppServices : public QObject {
  Q_OBJECT
 public:
  AppServices(LocalStore& store, LinkOpener& links, ApiSettings api,
              AppClock& clock = AppClock::system(), QObject* parent = nullptr);

  LocalStore& store() const { return store_; }
  LinkOpener& links() const { return links_; }
  AppClock& clock() const { return clock_; }
  const ApiSettings& apiSettings() const { return api_; }
  // A backend client carrying the session token stored at this moment.
  ApiClient api() const;

 private:
  LocalStore& store_;
  LinkOpener& links_;
  const ApiSettings api_;
  AppClock& clock_;
};

}  // namespace quarlo::app
