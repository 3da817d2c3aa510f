#include "text_art_painters.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <array>
#include <vector>
#include <QPaintDevice>
#include <QRadialGradient>

#include "glyph_cache.h"

namespace quarlo::look {

namespace {

// QFont takes whole pixel sizes only; the emblem's size scales with its width, so the size
// goes in as points for the device's resolution.
QFont monoFont(const QPaintDevice* device, double pixelSize) {
  QFont font(QString::fromLatin1(kMonoFamily));
  const int dpi = device ? device->logicalDpiY() : 96;
  // At 96 dpi a pixel size of 16 becomes 12 points. A missing device or a resolution of 0 counts
  // as 96.
  font.setPointSizeF(pixelSize * 72.0 / (dpi > 0 ? dpi : 96));
  font.setKerning(false);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

// A line box lineHeight tall with the font's ascent and descent scaled into it: where its
// baseline sits below the box top.
double baselineInBox(const QFontMetricsF& metrics, double lineHeight) {
  // Ascent 15 and descent 5 in a line box of 16 put the baseline at 16 * 15 / 20 = 12.
  const double glyphHeight = metrics.ascent() + metrics.descent();
  return glyphHeight > 0 ? lineHeight * metrics.ascent() / glyphHeight : lineHeight;
}

QColor rgb(std::uint32_t value) { return QColor::fromRgb(static_cast<QRgb>(value) | 0xFF000000u); }

// A backdrop row as laid out once for its width: every column has the same advance in the
// monospaced font, so one laid-out line gives each column's place, and a step only picks
// glyphs, skipping blanks, instead of shaping every row again.
struct BackdropRowLayout {
  QString fontKey;
  int dpi = -1;
  int columns = -1;
  bool usable = false;
  QRawFont font;
  std::array<quint32, kRamp.size()> ramp{};
  QList<QPointF> places;
};

const BackdropRowLayout& backdropRowLayout(const QFont& font, QPaintDevice* device, int columns) {
  static BackdropRowLayout layout;  // UI thread only, like the emblem's glyph cache
  const int dpi = device ? device->logicalDpiY() : 96;
  if (layout.columns == columns && layout.dpi == dpi && layout.fontKey == font.key()) return layout;
  layout = BackdropRowLayout();
  layout.fontKey = font.key();
  layout.dpi = dpi;
  layout.columns = columns;
  const QFont deviceFont = device ? QFont(font, device) : font;
  QTextLayout line(QString(columns, QLatin1Char('@')), deviceFont, device);
  line.beginLayout();
  QTextLine first = line.createLine();
  line.endLayout();
  if (!first.isValid()) return layout;
  const auto runs = line.glyphRuns();
  // A fallback font for any column (a missing glyph) would break the one-advance rule.
  if (runs.size() != 1 || runs.front().positions().size() != columns) return layout;
  layout.font = runs.front().rawFont();
  const auto indexes = layout.font.glyphIndexesForString(
      QString::fromLatin1(kRamp.data(), static_cast<qsizetype>(kRamp.size())));
  if (indexes.size() != static_cast<qsizetype>(kRamp.size())) return layout;
  for (std::size_t i = 0; i < kRamp.size(); ++i) {
    if (indexes[static_cast<qsizetype>(i)] == 0 && kRamp[i] != ' ') return layout;
    layout.ramp[i] = indexes[static_cast<qsizetype>(i)];
  }
  const double baseline = first.ascent();
  for (const QPointF& place : runs.front().positions())
    layout.places.push_back(QPointF(place.x(), place.y() - baseline));
  layout.usable = true;
  return layout;
}

}  // namespace

void paintEmblemFrame(QPainter& painter, double width, const EmblemFrame& frame) {
  const double cell = width / kEmblemColumns;
  const double rowHeight = kEmblemRowFactor * cell;
  auto& cache = sharedEmblemGlyphCache();
  cache.useRowHeight(rowHeight);
  // A width of zero or less would ask for a font size that QFont rejects.
  if (cell <= 0) return;

  const double fontSize = 0.92 * rowHeight;
  const QFont font = monoFont(painter.device(), fontSize);
  const QFontMetricsF metrics(font, painter.device());
  // QStaticText is placed by its top (the ascent line); the rules place the line box.
  const double dy = baselineInBox(metrics, fontSize) - metrics.ascent();

  painter.save();
  painter.setFont(font);
  std::uint32_t penColour = 0;
  bool penSet = false;
  for (const auto& cell_ : emblemCells()) {
    const auto glyph = emblemGlyph(cell_, frame);
    if (!glyph) continue;
    // The pen is set only when the colour changes. penSet makes the first glyph set it even if its
    // colour equals the initial 0.
    if (!penSet || penColour != glyph->colour) {
      painter.setPen(rgb(glyph->colour));
      penColour = glyph->colour;
      penSet = true;
    }
    // Levels run from 1 to 8, so opacity moves in eighths: level 3 gives 0.375.
    painter.setOpacity(glyph->alphaLevel / 8.0);
    const auto& text = cache.glyph(glyph->character, glyph->alphaLevel, glyph->colour, font);
    // A glitch can push drawColumn up to three columns past either side of the grid, so a glyph
    // may land left of 0 or beyond width.
    painter.drawStaticText(QPointF(glyph->drawColumn * cell, glyph->row * rowHeight + dy), text);
  }
  painter.restore();
}

void paintBackdropGlow(QPainter& painter, const BackdropGlow& glow) {
  if (glow.radius <= 0) return;
  painter.save();
  QColor centre = rgb(kBackdropGlowColour);
  centre.setAlphaF(static_cast<float>(glow.centreOpacity));
  QColor rim = centre;
  rim.setAlphaF(0.0f);
  QRadialGradient gradient(QPointF(glow.centreX, glow.centreY), glow.radius);
  gradient.setColorAt(0.0, centre);
  gradient.setColorAt(1.0, rim);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(QPointF(glow.centreX, glow.centreY), glow.radius, glow.radius);
  painter.restore();
}

void paintBackdropFrame(QPainter& painter, double width, double height, double t,
                        double intensity) {
  paintBackdropGlow(painter, backdropGlow(width, height, t, intensity));
  paintBackdropText(painter, width, height, t, intensity);
}

void paintBackdropText(QPainter& painter, double width, double height, double t,
                       double intensity) {
  painter.save();
  QFont font(QString::fromLatin1(kMonoFamily));
  font.setPixelSize(13);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  font.setKerning(false);
  const QFontMetricsF metrics(font, painter.device());
  const double baseline = baselineInBox(metrics, 16.0);

  painter.setFont(font);
  painter.setPen(rgb(kBackdropTextColour));
  painter.setOpacity(backdropTextOpacity(intensity));
  const auto grid = backdropGrid(width, height);
  const auto& layout = backdropRowLayout(font, painter.device(), grid.columns);
  QList<quint32> glyphs;
  QList<QPointF> places;
  for (int row = 0; row < grid.rows; ++row) {
    const std::string line = backdropLine(row, grid, t);
    const QPointF origin(-4.5, 16.0 * row + baseline);
    if (!layout.usable) {
      painter.drawText(origin, QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
      continue;
    }
    glyphs.clear();
    places.clear();
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto at = kRamp.find(line[i]);
      if (at == 0 || at == std::string_view::npos) continue;
      glyphs.push_back(layout.ramp[at]);
      places.push_back(layout.places[static_cast<qsizetype>(i)]);
    }
    if (glyphs.isEmpty()) continue;
    QGlyphRun run;
    run.setRawFont(layout.font);
    run.setGlyphIndexes(glyphs);
    run.setPositions(places);
    painter.drawGlyphRun(origin, run);
  }
  painter.restore();
}

}  // namespace quarlo::look
