#pragma once
// The platform's secure per-user key-value store (a plug-in of the runner in the product).
// Every operation completes exactly once on the caller's thread, possibly very late or, on a
// broken store, never; callers put their own time limits on it.
#include <functional>
#include <optional>

#include <QString>

#include "appcore/completion.h"

namespace quarlo::app {

class SecureStore {
 public:
  using ReadDone = std::function<void(quarlo::Result<std::optional<QString>>)>;

  virtual ~SecureStore() = default;
  // A missing key is a success without a value, not a failure.
  virtual void read(const QString& key, ReadDone done) = 0;
  virtual void write(const QString& key, const QString& value, Done done) = 0;
  // Removing a key that is not there succeeds.
  virtual void remove(const QString& key, Done done) = 0;
};

}  // namespace quarlo::app
