#include "last_error.h"

#include <mutex>

namespace kiv {
namespace {

// Function-local statics, so the library needs no constructor run at load time.
std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::string& text() {
  static std::string t;
  return t;
}

}  // namespace

void setLastError(std::string t) {
  std::lock_guard g(lock());
  text() = std::move(t);
}

void clearLastError() {
  std::lock_guard g(lock());
  text().clear();
}

std::string lastError() {
  std::lock_guard g(lock());
  return text();
}

}  // namespace kiv
