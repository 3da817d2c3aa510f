#pragma once
// Preferences kept as one JSON object in a per-user file. Writes go to a background thread
// that replaces the file atomically; when several changes queue up only the newest copy is
// written, and every completion waiting for it fires after that write.
//
// A change somebody waits for (a completion given) goes to the disk at once. Changes nobody
// waits for (the traffic counter, once a second while connected) are coalesced: the first one
// after a quiet spell is written at once, later ones once the spell of kCoalesce has passed, so
// while values keep changing the file is replaced at most once per spell; the last copy is
// written when the store closes.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <QJsonObject>
#include <QObject>

#include "appcore/app_clock.h"
#include "appcore/preferences_store.h"

namespace quarlo::app {

class FilePreferencesStore : public QObject, public PreferencesStore {
 public:
  // How long changes nobody waits for may stay in memory only (a crash loses at most these).
  static constexpr int kCoalesceMs = 10 * 60 * 1000;

  explicit FilePreferencesStore(QString path, QObject* parent = nullptr, AppClock& clock = AppClock::system(),
                                int coalesceMs = kCoalesceMs);
  ~FilePreferencesStore() override;  // writes what is still only in memory, then the queue

  // The file under the user's configuration folder.
  static QString defaultPath();
  // Where a file that cannot be read as preferences is kept by open(): the same name with
  // ".damaged" and, when that is taken, a number.
  static QString damagedPath(const QString& path);

  quarlo::Error open() override;
  std::optional<QVariant> value(const QString& key) const override;
  void setValue(const QString& key, const QVariant& value, Done done) override;
  void remove(const QString& key, Done done) override;

 private:
  struct Pending {
    QByteArray snapshot;
    std::vector<Done> waiting;
  };
  void persist(Done done);
  void write(std::vector<Done> waiting);
  void writerLoop();

  const QString path_;
  bool open_ = false;
  QJsonObject values_;

  // Owner's thread: the spell after a write, and whether a change waits for its end.
  const int coalesceMs_;
  std::unique_ptr<AppTimer> quiet_;
  bool dirty_ = false;

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Pending> pending_;  // newest copy not yet on disk
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace quarlo::app
