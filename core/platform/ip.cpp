// The parts of the IP value types that need no system call; the text forms of single
// addresses come from each platform's own parser and printer (ip_text.cpp).
#include <charconv>
#include <cstring>

#include "platform/ip.h"

namespace platform {

IpAddress IpAddress::unmapped() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family != 6 || std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  IpAddress v4;
  v4.family = 4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

IpPrefix IpPrefix::masked() const {
  IpPrefix p = *this;
  int len = addr.bitLength() / 8;
  for (int i = 0; i < len; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::string IpPrefix::text() const { return addr.text() + "/" + std::to_string(bits); }

quarlo::Result<IpPrefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return quarlo::Error("нет длины префикса в \"" + std::string(text) + "\"");
  auto addr = parseAddress(text.substr(0, slash));
  if (!addr.ok()) return addr.error;
  std::string_view bitsText = text.substr(slash + 1);
  // from_chars takes a minus sign and stops quietly at the first character that is no digit. So
  // "/-1" is caught by the range test and "/24x" by comparing end with the end of the text.
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty() ||
      bits < 0 || bits > addr.value.bitLength())
    return quarlo::Error("неверная длина префикса в \"" + std::string(text) + "\"");
  return IpPrefix{addr.value, bits};
}

}  // namespace platform
