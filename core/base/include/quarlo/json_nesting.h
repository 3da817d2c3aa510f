#pragma once
// The JSON library parses any depth without recursion, but writing a value back out and
// converting it walk it recursively: a text from outside nested many thousands deep would run
// that walk off the end of the stack. Texts are measured before they are decoded.
#include <cstddef>
#include <string_view>

namespace quarlo {

// Deeper than any record the system exchanges, far from what the stack bears.
inline constexpr size_t kMaxJsonNesting = 64;

// False when the arrays and objects of text nest deeper than limit. Brackets inside strings
// do not count; a text that is not JSON at all may pass, the parser refuses it then.
inline bool jsonNestingWithin(std::string_view text, size_t limit = kMaxJsonNesting) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace quarlo
