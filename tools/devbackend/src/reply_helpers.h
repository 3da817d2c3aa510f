#pragma once
// Small pieces every handler file of the backend uses to read bodies and shape answers.
#include <algorithm>
#include <cctype>
#include <string>

#include "backend.h"

namespace devbackend {

inline Reply fail(int status, const std::string& message) { return {status, Json{{"error", message}}}; }

// A string member of a request body; anything else reads as empty, as a lenient backend does.
inline std::string field(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

inline std::string trimmed(std::string s) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

}  // namespace devbackend
