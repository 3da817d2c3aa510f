#pragma once
// The emblem's glyph cache, shared by every emblem in the process: one laid-out character per
// (character, alpha level, colour). A row-height change (a resize) makes every layout stale,
// so the cache is emptied then.
#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QString>
#include <cstdint>
#include <optional>

namespace quarlo::look {

class EmblemGlyphCache {
 public:
  void useRowHeight(double rowHeight);
  const QStaticText& glyph(char character, int alphaLevel, std::uint32_t colour, const QFont& font);

  qsizetype size() const { return glyphs_.size(); }
  int layouts() const { return layouts_; }  // how many characters were laid out so far

 private:
  std::optional<double> rowHeight_;
  // Keyed by character, alpha level and colour packed in one number: the emblem looks a glyph
  // up for every cell of every frame, and a text key cost an allocation each time.
  QHash<quint64, QStaticText> glyphs_;
  int layouts_ = 0;
};

// The one cache of the process (UI thread only).
EmblemGlyphCache& sharedEmblemGlyphCache();

}  // namespace quarlo::look
