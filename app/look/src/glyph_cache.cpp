/*
 * Lays out each glyph on its first request and returns the stored layout afterwards. A hit ignores
 * the font passed in, so a caller must report a new row height before asking for glyphs.
 */
#include "glyph_cache.h"

namespace quarlo::look {

void EmblemGlyphCache::useRowHeight(double rowHeight) {
  if (rowHeight_ && *rowHeight_ == rowHeight) return;
  glyphs_.clear();
  rowHeight_ = rowHeight;
}

const QStaticText& EmblemGlyphCache::glyph(char character, int alphaLevel, std::uint32_t colour,
                                           const QFont& font) {
  // Colour fills bits 0 to 31, alpha level 32 to 39 and character 40 to 47; the unsigned cast
  // stops a negative char from spreading into higher bits.
  const quint64 key = (quint64{static_cast<unsigned char>(character)} << 40) |
                      (quint64{static_cast<std::uint8_t>(alphaLevel)} << 32) | colour;
  auto it = glyphs_.find(key);
  if (it == glyphs_.end()) {
    QStaticText text(QString(QChar::fromLatin1(character)));
    text.setTextFormat(Qt::PlainText);
    text.setPerformanceHint(QStaticText::AggressiveCaching);
    text.prepare(QTransform(), font);
    ++layouts_;
    it = glyphs_.insert(key, text);
  }
  return it.value();
}

EmblemGlyphCache& sharedEmblemGlyphCache() {
  static EmblemGlyphCache cache;
  return cache;
}

}  // namespace quarlo::look
