#pragma once
// Reads a QR code out of a picture with zbar, an outside decoder, so a code that only our own
// encoder could read back does not pass.
#include <cstring>
#include <string>
#include <vector>

#include <QImage>
#include <zbar.h>

namespace quarlo::account::test {

inline std::string decodeQr(const QImage& image) {
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  // zbar wants rows without padding.
  std::vector<unsigned char> pixels(std::size_t(grey.width()) * std::size_t(grey.height()));
  for (int y = 0; y < grey.height(); ++y)
    std::memcpy(pixels.data() + std::size_t(y) * std::size_t(grey.width()), grey.constScanLine(y),
                std::size_t(grey.width()));
  zbar::ImageScanner scanner;
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::Image z(unsigned(grey.width()), unsigned(grey.height()), "Y800", pixels.data(), pixels.size());
  if (scanner.scan(z) <= 0) return {};
  return z.symbol_begin()->get_data();
}

}  // namespace quarlo::account::test
