#pragma once
// Failures cross module, library and process boundaries as values. An Error is the message
// meant for whoever asked (often a user-facing Russian text) plus an optional system code
// that callers branch on (for example 2: the service is not running).
#include <string>
#include <utility>

namespace quarlo {

struct Error {
  std::string text;
  int code = 0;

  Error() = default;
  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
  explicit Error(const char* t, int c = 0) : text(t), code(c) {}

  bool ok() const { return text.empty() && code == 0; }
  explicit operator bool() const { return !ok(); }

  // "%w" wrapping: the outer message carries the inner one at its placeholder.
  Error wrap(const std::string& prefix) const { return Error(prefix + text, code); }
};

template <class T>
struct Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : error(std::move(e)) {}

  bool ok() const { return error.ok(); }
};

}  // namespace quarlo
