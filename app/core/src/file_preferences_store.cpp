/*
 * Keeps preferences as one JSON object in memory and writes it whole to a file on a thread of its
 * own. Reads and changes work on the memory copy on the owner's thread; only the pending job and
 * the stopping flag are shared with the writer, under mu_. Rapid changes are merged into fewer
 * writes unless a caller waits for completion. open() must succeed before values can be read or
 * changed.
 */
#include "appcore/file_preferences_store.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace quarlo::app {
namespace {

// Types not listed are stored as text: a double 1.5 becomes the string "1.5" and is read back as a
// string.
QJsonValue toJson(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v.toLongLong();
    default:
      return v.toString();
  }
}

QVariant fromJson(const QJsonValue& v) {
  if (v.isBool()) return v.toBool();
  if (v.isDouble()) {
    const double d = v.toDouble();
    const auto i = v.toInteger();
    if (static_cast<double>(i) == d) return QVariant::fromValue<qlonglong>(i);
    return d;
  }
  if (v.isString()) return v.toString();
  return {};
}

// QSaveFile writes beside the target and replaces it on commit, so a failed save leaves the
// previous file whole. A failed write() also surfaces at commit, which is why its result is not
// tested.
quarlo::Error writeFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return quarlo::Error("настройки не сохранились: " + file.errorString().toStdString());
  }
  file.write(data);
  if (!file.commit()) {
    return quarlo::Error("настройки не сохранились: " + file.errorString().toStdString());
  }
  return {};
}

}  // namespace

FilePreferencesStore::FilePreferencesStore(QString path, QObject* parent, AppClock& clock, int coalesceMs)
    : QObject(parent), path_(std::move(path)), coalesceMs_(coalesceMs), quiet_(clock.makeTimer(false)) {
  writer_ = std::thread([this] { writerLoop(); });
}

FilePreferencesStore::~FilePreferencesStore() {
  // Dropping the timer first keeps the final write() from arming it again.
  quiet_.reset();
  if (dirty_) write({});
  {
    std::lock_guard lock(mu_);
    // Set under the lock so the writer cannot miss it between testing its condition and going to
    // sleep. The writer still saves a pending snapshot before it ends, and join() waits for that.
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

QString FilePreferencesStore::defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/quarlo/preferences.json");
}

QString FilePreferencesStore::damagedPath(const QString& path) {
  QString aside = path + QStringLiteral(".damaged");
  // With ".damaged" taken the next names are ".damaged-2", ".damaged-3" and so on, so earlier
  // copies are kept.
  for (int n = 2; QFileInfo::exists(aside); ++n) aside = path + QStringLiteral(".damaged-") + QString::number(n);
  return aside;
}

quarlo::Error FilePreferencesStore::open() {
  QFile file(path_);
  if (!file.exists()) {
    values_ = {};
    open_ = true;
    return {};
  }
  if (!file.open(QIODevice::ReadOnly)) {
    // The store stays closed here: the file may be good, and writing over it from empty values
    // would lose it.
    return quarlo::Error("настройки не открылись: " + file.errorString().toStdString());
  }
  QJsonParseError parseError{};
  const auto doc = QJsonDocument::fromJson(file.readAll(), &parseError);
  file.close();
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
    // A damaged file would hold the app back for good. It is kept beside, untouched, so its
    // values may still be recovered, and the app goes on as on a first start.
    const QString aside = damagedPath(path_);
    if (!QFile::rename(path_, aside)) {
      return quarlo::Error("настройки повреждены и не отложены: " + path_.toStdString());
    }
    qWarning().noquote() << "quarlo: настройки повреждены, файл сохранён как" << aside;
    values_ = {};
    open_ = true;
    return {};
  }
  values_ = doc.object();
  open_ = true;
  return {};
}

std::optional<QVariant> FilePreferencesStore::value(const QString& key) const {
  if (!open_) return std::nullopt;
  const auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  auto v = fromJson(*it);
  if (!v.isValid()) return std::nullopt;
  return v;
}

// The new value is readable at once. done comes later with the result of the write, except on a
// closed store, where it is called right here.
void FilePreferencesStore::setValue(const QString& key, const QVariant& value, Done done) {
  if (!open_) {
    if (done) done(quarlo::Error("настройки не загружены"));
    return;
  }
  values_.insert(key, toJson(value));
  persist(std::move(done));
}

void FilePreferencesStore::remove(const QString& key, Done done) {
  if (!open_) {
    if (done) done(quarlo::Error("настройки не загружены"));
    return;
  }
  values_.remove(key);
  persist(std::move(done));
}

void FilePreferencesStore::persist(Done done) {
  // Somebody waits, or the spell since the last write is over: to the disk now.
  if (done || !quiet_->active()) {
    std::vector<Done> waiting;
    if (done) waiting.push_back(std::move(done));
    write(std::move(waiting));
    return;
  }
  // The quiet timer picks this up. With a 500 ms spell, a change at 0 ms is written at once and
  // changes at 100 and 200 ms go out together at about 500 ms.
  dirty_ = true;
}

void FilePreferencesStore::write(std::vector<Done> waiting) {
  dirty_ = false;
  const QByteArray snapshot = QJsonDocument(values_).toJson(QJsonDocument::Indented);
  {
    std::lock_guard lock(mu_);
    // There is one slot, not a queue: a snapshot the writer has not yet taken is replaced by the
    // newer one, which contains its changes too. The waiting callbacks add up, so none is lost.
    if (!pending_) pending_.emplace();
    pending_->snapshot = snapshot;
    for (auto& d : waiting) pending_->waiting.push_back(std::move(d));
  }
  wake_.notify_one();
  // Each write begins a new quiet spell; the timer is already gone when the destructor writes.
  if (quiet_) {
    quiet_->start(coalesceMs_, [this] {
      if (dirty_) write({});
    });
  }
}

void FilePreferencesStore::writerLoop() {
  for (;;) {
    Pending job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_) return;  // stopping with nothing left to write
      // The job is taken out under the lock and written after its release, so a slow disk does not
      // hold up setValue().
      job = std::move(*pending_);
      pending_.reset();
    }
    quarlo::Error result;
    // An exception leaving the thread's function would end the whole process; here it becomes an
    // error for those waiting.
    try {
      result = writeFile(path_, job.snapshot);
    } catch (const std::exception& e) {
      result = quarlo::Error(std::string("настройки не сохранились: ") + e.what());
    } catch (...) {
      result = quarlo::Error("настройки не сохранились");
    }
    // Completions run on the owner's thread; if the owner is gone Qt drops them.
    QMetaObject::invokeMethod(
        this,
        [waiting = std::move(job.waiting), result] {
          for (const auto& d : waiting)
            if (d) d(result);
        },
        Qt::QueuedConnection);
  }
}

}  // namespace quarlo::app
