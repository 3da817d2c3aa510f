#pragma once
// Preferences kept as one JSON object in a per-user file. Writes go to a background thread
// that replaces the file atomically; when several changes queue up only the newest copy is
// written, and every completion waiting for it fires after that write.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QJsonObject>
#include <QObject>

#include "appcore/preferences_store.h"

namespace quarlo::app {

class FilePreferencesStore : public QObject, public PreferencesStore {
 public:
  explicit FilePreferencesStore(QString path, QObject* parent = nullptr);
  ~FilePreferencesStore() override;  // finishes the queued writes first

  // The file under the user's configuration folder.
  static QString defaultPath();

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
  void writerLoop();

  const QString path_;
  bool open_ = false;
  QJsonObject values_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Pending> pending_;  // newest copy not yet on disk
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace quarlo::app
