#pragma once
// The puzzle's rule read independently of the search: Qt's SHA-256 over the whole text "token:j",
// its bits checked one by one.
#include <cstdint>
#include <string>

#include <QByteArray>
#include <QCryptographicHash>

namespace quarlo::account::test {

inline bool holdsIndependently(const std::string& token, std::uint64_t j, int bits) {
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(token + ":" + std::to_string(j)),
                                                     QCryptographicHash::Sha256);
  for (int i = 0; i < bits; ++i)
    if ((static_cast<unsigned char>(digest[i / 8]) >> (7 - i % 8)) & 1) return false;
  return true;
}

inline std::uint64_t firstIndependently(const std::string& token, int bits) {
  std::uint64_t j = 0;
  while (!holdsIndependently(token, j, bits)) ++j;
  return j;
}

}  // namespace quarlo::account::test
