#pragma once
// The puzzle answer of the e-mail sign-in ("token" in its text form, "bits" with 15 when the
// backend leaves it out), read before any work starts so that a puzzle no digest can satisfy
// is refused instead of searched for ever.
#include <string>

#include <QString>

#include "appcore/api_client.h"

namespace quarlo::account {

inline constexpr int kDefaultPowBits = 15;

// Shown when the backend's puzzle asks for fewer than 0 or more than 256 zero bits.
inline const QString kImpossiblePuzzleMessage =
    QStringLiteral("Сервер прислал невыполнимую проверку, попробуйте позже");

struct PowPuzzle {
  std::string token;
  int bits = kDefaultPowBits;
};

struct PowPuzzleReading {
  PowPuzzle puzzle;
  QString error;  // empty when the puzzle can be searched
};

PowPuzzleReading readPowPuzzle(const app::Json& answer);

}  // namespace quarlo::account
