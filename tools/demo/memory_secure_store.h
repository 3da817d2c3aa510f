#pragma once
// The demo's secure store: values live in memory for the run. The product's keychain needs a
// desktop session with an unlocked keyring, which a headless demo does not have; nothing the
// demo stores outlives the process.
#include <map>

#include <QObject>
#include <QTimer>

#include "appcore/secure_store.h"

namespace quarlo::demo {

class MemorySecureStore : public QObject, public app::SecureStore {
 public:
  void read(const QString& key, ReadDone done) override {
    later([this, key, done] {
      const auto it = values_.find(key);
      done(it == values_.end() ? std::optional<QString>() : std::optional<QString>(it->second));
    });
  }
  void write(const QString& key, const QString& value, app::Done done) override {
    later([this, key, value, done] {
      values_[key] = value;
      done({});
    });
  }
  void remove(const QString& key, app::Done done) override {
    later([this, key, done] {
      values_.erase(key);
      done({});
    });
  }

 private:
  // A real store answers from the event loop, never inside the call; callers rely on that.
  void later(std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); }

  std::map<QString, QString> values_;
};

}  // namespace quarlo::demo
