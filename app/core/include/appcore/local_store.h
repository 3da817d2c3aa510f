#pragma once
// The app's persisted values: secrets ("token", "conf", "fb", "turn") in the secure store under
// "quarlo." + key, everything else in the preferences store. One object per process, used only
// on the UI thread; every read is served from memory.
#include <map>
#include <optional>

#include <QObject>
#include <QString>

#include "appcore/completion.h"
#include "appcore/preferences_store.h"
#include "appcore/secure_store.h"

namespace quarlo::app {

struct LocalStoreLimits {
  int secureMs = 3000;  // each secure-store operation awaited at start and on sign-out
};

class LocalStore : public QObject {
  Q_OBJECT
 public:
  using Limits = LocalStoreLimits;

  LocalStore(SecureStore& secure, PreferencesStore& preferences, Limits limits = {},
             QObject* parent = nullptr);
  ~LocalStore() override;

  // The work of the start step "настройки": opens the preferences, makes the install id,
  // reads the secure store once (deciding whether it is usable) and migrates older plain values.
  void load(Done done);

  bool secureUsable() const { return secureUsable_; }

  std::optional<QString> secureValue(const QString& key) const;
  void setSecureValue(const QString& key, std::optional<QString> value);

  std::optional<QString> textValue(const QString& key) const;
  std::optional<qint64> intValue(const QString& key) const;
  void setText(const QString& key, const QString& value, Done done = {});
  void setInt(const QString& key, qint64 value, Done done = {});
  void remove(const QString& key, Done done = {});

  // Sign-out: drops the account's values; the install id and the counters stay.
  void clearAccount(Done done = {});

 private:
  void makeInstallId(Done next);
  void readSecure(size_t index, Done next);
  void migrate(size_t index, Done next);
  void clearPreferences(size_t index, Done next);
  void clearSecure(size_t index, Done next);
  // Runs a secure-store operation with the time limit; `done` fires once, on time-out too.
  void limited(std::function<void(Done)> op, Done done);
  quarlo::Error notOpen() const;
  // Continuations of this object's own chains are dropped once it is gone.
  Done guarded(Done d);

  SecureStore& secure_;
  PreferencesStore& preferences_;
  const Limits limits_;
  bool open_ = false;
  bool secureUsable_ = false;
  std::map<QString, QString> secureCache_;
};

}  // namespace quarlo::app
