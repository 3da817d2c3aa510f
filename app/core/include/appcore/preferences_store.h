#pragma once
// The per-user preferences store (a plug-in of the runner in the product): read into memory
// once, served from that copy, persisted in the background. Changes to the copy are applied
// at once and in call order; a completion fires when the change has reached the disk.
#include <optional>

#include <QString>
#include <QVariant>

#include "appcore/completion.h"

namespace quarlo::app {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  // Loads every value into memory. Until it succeeds every other operation fails.
  virtual quarlo::Error open() = 0;
  // Texts come back as QString, integers as qlonglong, truth values as bool.
  virtual std::optional<QVariant> value(const QString& key) const = 0;
  virtual void setValue(const QString& key, const QVariant& value, Done done) = 0;
  virtual void remove(const QString& key, Done done) = 0;
};

}  // namespace quarlo::app
