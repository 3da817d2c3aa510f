/*
 * Encodes text into a grid of dark and light modules and computes each module's pixel square;
 * failure yields a grid of size 0, which has no rectangles.
 */
#include "account/qr_matrix.h"

#include <memory>

#include <qrencode.h>

namespace quarlo::account {

QrMatrix encodeQr(const QByteArray& utf8) {
  if (utf8.isEmpty()) return {};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return {};
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(std::size_t(m.size) * std::size_t(m.size));
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

QRect qrModuleRect(const QrMatrix& m, int side, int x, int y) {
  if (m.size <= 0) return {};
  const int module = side / m.size;
  if (module <= 0) return {};
  // Halves the leftover pixels: side 100 with 21 modules gives 4-pixel modules, 16 left over and
  // an offset of 8.
  const int offset = (side - module * m.size) / 2;
  return QRect(offset + x * module, offset + y * module, module, module);
}

}  // namespace quarlo::account
