/*
 * Keeps settings in a preferences store and secrets in a secure store, with secureCache_ as the
 * in-memory copy that secureValue reads. load() runs a chain of asynchronous steps: open the
 * preferences, ensure an install id, read the secrets, probe the secure store with a write, then
 * migrate plain copies of secrets. The outcome sets secureUsable_, which decides where later
 * writes and removals go. Lists of keys are walked one at a time, each callback starting the next
 * index, and limited() bounds the secure steps of those walks in time.
 */
#include "appcore/local_store.h"

#include <array>

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

namespace quarlo::app {
namespace {

const std::array<QString, 4> kSecureKeys = {QStringLiteral("token"), QStringLiteral("conf"),
                                            QStringLiteral("fb"), QStringLiteral("turn")};
// Includes the secret keys too, since plain copies of them can remain in the preferences when the
// secure store is unusable.
const std::array<QString, 8> kAccountPreferenceKeys = {
    QStringLiteral("token"), QStringLiteral("conf"), QStringLiteral("until"),
    QStringLiteral("ports"), QStringLiteral("port"), QStringLiteral("fb"),
    QStringLiteral("hint"),  QStringLiteral("turn")};

QString secureName(const QString& key) { return QStringLiteral("quarlo.") + key; }

// Four 32-bit words from the system generator make 16 bytes, written as 32 hex digits.
QString newInstallId() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  return QString::fromLatin1(bytes.toHex());
}

void finish(const Done& done, quarlo::Error e = {}) {
  if (done) done(std::move(e));
}

}  // namespace

LocalStore::LocalStore(SecureStore& secure, PreferencesStore& preferences, Limits limits,
                       QObject* parent)
    : QObject(parent), secure_(secure), preferences_(preferences), limits_(limits) {}

LocalStore::~LocalStore() = default;

quarlo::Error LocalStore::notOpen() const {
  return quarlo::Error("настройки не загружены");
}

// Drops the answer once the store is destroyed, so the wrapped step never runs with a dangling
// this. The chain then simply ends and its final callback is not called.
Done LocalStore::guarded(Done d) {
  return [self = QPointer<LocalStore>(this), d = std::move(d)](quarlo::Error e) {
    if (self && d) d(std::move(e));
  };
}

// Runs op and passes on its answer, or an error after limits_.secureMs. Timing out does not cancel
// op: a slow write may still take effect, only its answer is ignored. If the store is destroyed
// first, done is not called.
void LocalStore::limited(std::function<void(Done)> op, Done done) {
  // Shared between the answer and the timer: whichever comes first wins, the other is dropped.
  auto pending = std::make_shared<Done>(std::move(done));
  QPointer<LocalStore> self(this);
  QTimer::singleShot(limits_.secureMs, this, [pending] {
    if (auto d = std::exchange(*pending, nullptr)) d(quarlo::Error("хранилище не ответило вовремя"));
  });
  op([self, pending](quarlo::Error e) {
    if (!self) return;
    if (auto d = std::exchange(*pending, nullptr)) d(std::move(e));
  });
}

void LocalStore::load(Done done) {
  if (auto e = preferences_.open()) {
    finish(done, e);
    return;
  }
  // Set before the install id step, because textValue and setText refuse to work while it is
  // false.
  open_ = true;
  makeInstallId([this, done](quarlo::Error installError) {
    readSecure(0, [this, done, installError](quarlo::Error) {
      // The secure values are worth having even when the install id could not be persisted,
      // so that failure is reported only after the rest of the load has run.
      migrate(0, [done, installError](quarlo::Error) { finish(done, installError); });
    });
  });
}

// An existing id is kept; a new one is made only when it is missing, empty or not text.
void LocalStore::makeInstallId(Done next) {
  const auto current = textValue(QStringLiteral("install"));
  if (current && !current->isEmpty()) {
    next({});
    return;
  }
  setText(QStringLiteral("install"), newInstallId(), guarded(std::move(next)));
}

void LocalStore::readSecure(size_t index, Done next) {
  if (index == kSecureKeys.size()) {
    // Reads of absent entries succeed without proving that writing works, so a trial write makes
    // the final decision.
    limited([this](Done d) { secure_.write(secureName(QStringLiteral("probe")), QStringLiteral("1"), d); },
            [this, next](quarlo::Error e) {
              secureUsable_ = e.ok();
              next({});
            });
    return;
  }
  const QString key = kSecureKeys[index];
  // Carries the value past limited(), whose callback passes only an error.
  auto value = std::make_shared<std::optional<QString>>();
  limited(
      [this, key, value](Done d) {
        secure_.read(secureName(key), [value, d](quarlo::Result<std::optional<QString>> r) {
          if (r.ok()) *value = r.value;
          d(r.error);
        });
      },
      [this, index, key, value, next](quarlo::Error e) {
        if (e) {
          // The first failure decides: the store counts as absent until the next start.
          secureUsable_ = false;
          next({});
          return;
        }
        // A stored empty text is treated as no value.
        if (*value && !(*value)->isEmpty()) secureCache_[key] = **value;
        readSecure(index + 1, next);
      });
}

// Moves plain copies of secrets from the preferences into the secure store, key by key. A value
// already read from the secure store wins over the plain one. A failure on one key does not stop
// the others.
void LocalStore::migrate(size_t index, Done next) {
  if (index == kSecureKeys.size()) {
    next({});
    return;
  }
  const QString key = kSecureKeys[index];
  const auto plain = textValue(key);
  if (!plain) {
    migrate(index + 1, next);
    return;
  }
  if (!secureCache_.count(key) && !plain->isEmpty()) secureCache_[key] = *plain;
  // The plain copy is now the only lasting one, so it stays, while the cache serves it for this
  // run.
  if (!secureUsable_) {
    migrate(index + 1, next);
    return;
  }
  auto removePlain = [this, index, key, next] {
    preferences_.remove(key, guarded([this, index, next](quarlo::Error) { migrate(index + 1, next); }));
  };
  const auto cached = secureCache_.find(key);
  // Nothing is cached only when the plain text was empty, so there is nothing to save before
  // removing it.
  if (cached == secureCache_.end()) {
    removePlain();
    return;
  }
  const QString value = cached->second;
  limited([this, key, value](Done d) { secure_.write(secureName(key), value, d); },
          [this, index, next, removePlain](quarlo::Error e) {
            // The plain copy goes only once the secret is safely in the secure store; otherwise
            // the next start would find it nowhere.
            if (e) {
              migrate(index + 1, next);
              return;
            }
            removePlain();
          });
}

std::optional<QString> LocalStore::secureValue(const QString& key) const {
  const auto it = secureCache_.find(key);
  if (it == secureCache_.end()) return std::nullopt;
  return it->second;
}

// An empty text means removal, the same as no value. The cache changes at once, so secureValue
// answers with the new state before any store has finished.
void LocalStore::setSecureValue(const QString& key, std::optional<QString> value) {
  if (value && value->isEmpty()) value.reset();
  if (value) {
    secureCache_[key] = *value;
  } else {
    secureCache_.erase(key);
  }
  if (secureUsable_) {
    // Not awaited: a failed write leaves the value in memory only.
    if (value) {
      secure_.write(secureName(key), *value, [](quarlo::Error) {});
    } else {
      secure_.remove(secureName(key), [](quarlo::Error) {});
    }
    return;
  }
  // Without a secure store a new value lives only in memory. A removal must also drop the plain
  // copy, or migrate would bring the old secret back at the next start.
  if (!value && open_) preferences_.remove(key, [](quarlo::Error) {});
}

// A value of another type counts as missing and is not converted.
std::optional<QString> LocalStore::textValue(const QString& key) const {
  if (!open_) return std::nullopt;
  const auto v = preferences_.value(key);
  if (!v || v->typeId() != QMetaType::QString) return std::nullopt;
  return v->toString();
}

std::optional<qint64> LocalStore::intValue(const QString& key) const {
  if (!open_) return std::nullopt;
  const auto v = preferences_.value(key);
  if (!v) return std::nullopt;
  switch (v->typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v->toLongLong();
    case QMetaType::Double: {
      const double d = v->toDouble();
      // A number held as a double is accepted only when whole: 5.0 gives 5, while 5.5 gives
      // nothing.
      if (d == static_cast<double>(static_cast<qint64>(d))) return static_cast<qint64>(d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void LocalStore::setText(const QString& key, const QString& value, Done done) {
  if (!open_) return finish(done, notOpen());
  preferences_.setValue(key, value, std::move(done));
}

void LocalStore::setInt(const QString& key, qint64 value, Done done) {
  if (!open_) return finish(done, notOpen());
  // Stored as a 64-bit integer, one of the types intValue accepts directly.
  preferences_.setValue(key, QVariant::fromValue<qlonglong>(value), std::move(done));
}

void LocalStore::remove(const QString& key, Done done) {
  if (!open_) return finish(done, notOpen());
  preferences_.remove(key, std::move(done));
}

// The secrets are cleared even when the preferences step reports an error; that error is what done
// receives at the end.
void LocalStore::clearAccount(Done done) {
  clearPreferences(0, [this, done](quarlo::Error prefsError) {
    clearSecure(0, [done, prefsError](quarlo::Error) { finish(done, prefsError); });
  });
}

void LocalStore::clearPreferences(size_t index, Done next) {
  if (index == kAccountPreferenceKeys.size() || !open_) {
    next(open_ ? quarlo::Error() : notOpen());
    return;
  }
  // A failed removal does not stop the walk; the next key is tried regardless.
  preferences_.remove(kAccountPreferenceKeys[index],
                      guarded([this, index, next](quarlo::Error) { clearPreferences(index + 1, next); }));
}

void LocalStore::clearSecure(size_t index, Done next) {
  if (index == kSecureKeys.size()) {
    next({});
    return;
  }
  const QString key = kSecureKeys[index];
  // Forgotten in memory first, so the secret is no longer handed out while the secure store is
  // still working.
  secureCache_.erase(key);
  if (!secureUsable_) {
    clearSecure(index + 1, next);
    return;
  }
  // Awaited, with the same limit as at start, so a store that hangs later cannot hold the
  // sign-out forever.
  limited([this, key](Done d) { secure_.remove(secureName(key), d); },
          [this, index, next](quarlo::Error) { clearSecure(index + 1, next); });
}

}  // namespace quarlo::app
