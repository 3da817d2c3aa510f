#pragma once
// The app's view of the bridge library's exports, with every failure (a missing library, a
// missing export) as a value. Each call may block its thread for up to a minute, so callers
// run them on worker threads only (see OffThread); implementations are safe to call from
// several threads at once.
#include <cstdint>
#include <string>

#include <quarlo/error.h>

namespace quarlo::app {

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual quarlo::Result<int32_t> on(const std::string& conf, const std::string& ports,
                                     const std::string& fb) = 0;
  virtual quarlo::Error off() = 0;
  // The status text; empty when no tunnel runs or the service could not be asked.
  virtual quarlo::Result<std::string> get() = 0;
  virtual quarlo::Result<int32_t> update() = 0;
  virtual quarlo::Result<std::string> updState() = 0;
  // The library's last error message.
  virtual quarlo::Result<std::string> error() = 0;
};

}  // namespace quarlo::app
