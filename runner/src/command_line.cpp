/*
 * Turns the raw argument vector into what the runner needs before any Qt object exists. The app's
 * arguments are checked one by one as UTF-8, while the hidden switch is searched for in the raw
 * bytes of the whole line, unchecked.
 */
#include "command_line.h"

#include <cstdint>

namespace quarlo::runner {

bool validUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point do not convert.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the 0x80 minimum for two bytes, and is refused.
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::vector<std::string> appArguments(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    // A bad argument keeps its place as an empty string, so later ones do not shift.
    out.push_back(validUtf8(a) ? std::move(a) : std::string());
  }
  return out;
}

bool startsHidden(int argc, const char* const* argv) {
  std::string line;
  // Starts at 0, so a program path containing the switch counts as well.
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    if (argv[i]) line += argv[i];
  }
  return line.find("--hidden") != std::string::npos;
}

}  // namespace quarlo::runner
