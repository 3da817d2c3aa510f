#pragma once
// A text as the modules of a QR code (libqrencode, byte mode, error correction M), and where
// each module lands when the code is drawn into a square of whole device pixels.
#include <vector>

#include <QByteArray>
#include <QRect>

namespace quarlo::account {

struct QrMatrix {
  int size = 0;            // modules per side; 0 when the text could not be encoded
  std::vector<bool> dark;  // size × size, row by row

  bool at(int x, int y) const { return dark[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }
};

QrMatrix encodeQr(const QByteArray& utf8);

// Every module the same whole number of pixels, the code centred in `side` pixels, so edges
// fall on pixel boundaries and nothing is smoothed. Empty when `side` is too small.
QRect qrModuleRect(const QrMatrix& m, int side, int x, int y);

}  // namespace quarlo::account
