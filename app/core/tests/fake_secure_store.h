#pragma once
// A secure store that works, answers too late, or fails, and keeps a log of what was asked.
#include <map>
#include <vector>

#include <QObject>
#include <QTimer>

#include "appcore/secure_store.h"

namespace quarlo::app::test {

class FakeSecureStore : public QObject, public SecureStore {
 public:
  enum class Mode { Working, Slow, Failing };

  explicit FakeSecureStore(Mode mode = Mode::Working, int slowMs = 0) : mode_(mode), slowMs_(slowMs) {}

  std::map<QString, QString> data;
  std::vector<QString> log;  // "read quarlo.token", "write quarlo.probe", ...
  QString failWritesOf;      // when set, only writes of this key fail

  void read(const QString& key, ReadDone done) override {
    log.push_back("read " + key);
    later([this, key, done] {
      if (mode_ == Mode::Failing) return done(quarlo::Error("store locked", 7));
      const auto it = data.find(key);
      done(it == data.end() ? std::optional<QString>() : std::optional<QString>(it->second));
    });
  }
  void write(const QString& key, const QString& value, Done done) override {
    log.push_back("write " + key);
    later([this, key, value, done] {
      if (mode_ == Mode::Failing || key == failWritesOf) return done(quarlo::Error("store locked", 7));
      data[key] = value;
      done({});
    });
  }
  void remove(const QString& key, Done done) override {
    log.push_back("remove " + key);
    later([this, key, done] {
      if (mode_ == Mode::Failing) return done(quarlo::Error("store locked", 7));
      data.erase(key);
      done({});
    });
  }

 private:
  // Answers always come later from the event loop, as a real store's do; a slow store still
  // does the work, only after its delay.
  void later(std::function<void()> f) { QTimer::singleShot(mode_ == Mode::Slow ? slowMs_ : 0, this, std::move(f)); }

  Mode mode_;
  int slowMs_;
};

}  // namespace quarlo::app::test
