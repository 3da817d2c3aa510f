// The painters on plain images: the shared glyph cache, one text line per backdrop row, and the
// backdrop's copied glow against the glow painted in place.
#include <algorithm>
#include <cstdlib>

#include <QFontMetricsF>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <gtest/gtest.h>

#include "backdrop_glow_cache.h"
#include "glyph_cache.h"
#include "support/qt_test_env.h"
#include "text_art_painters.h"

QUARLO_QT_TEST_ENVIRONMENT;

namespace quarlo::look {
namespace {

QImage emblemImage(double width, double t, double intensity) {
  QImage image(QSize(int(width), int(width * 0.75)), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  QPainter p(&image);
  paintEmblemFrame(p, width, emblemFrame(t, intensity, false));
  return image;
}

TEST(EmblemGlyphCacheTest, SharedAcrossPaintsAndDroppedOnRowHeightChange) {
  auto& cache = sharedEmblemGlyphCache();
  emblemImage(300, 2.5, 1.0);
  const int laidOut = cache.layouts();
  const auto entries = cache.size();
  EXPECT_GT(entries, 0);
  // Revealed characters: at most 9 ramp characters × 3 alpha levels, one colour.
  EXPECT_LE(entries, 9 * 3);

  // Another emblem of the same width (another instance, another frame) lays out nothing new.
  emblemImage(300, 2.6, 1.0);
  EXPECT_EQ(cache.layouts(), laidOut);

  // A resize drops the cache and lays the characters out again at the new size.
  emblemImage(200, 2.5, 1.0);
  EXPECT_EQ(cache.size(), entries);
  EXPECT_EQ(cache.layouts(), laidOut + int(entries));
}

TEST(EmblemPainterTest, RevealAndIntensityShowInThePicture) {
  auto inkOf = [](const QImage& image) {
    long long sum = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) sum += qGray(image.pixel(x, y));
    return sum;
  };
  const auto early = inkOf(emblemImage(360, 0.0, 1.0));
  const auto half = inkOf(emblemImage(360, 0.5, 1.0));
  const auto full = inkOf(emblemImage(360, 2.0, 1.0));
  const auto dim = inkOf(emblemImage(360, 2.0, 0.0));
  EXPECT_LT(early, half);
  EXPECT_LT(half, full);
  EXPECT_LT(dim, full);
  // At clock 0 the right half is still blank.
  const QImage start = emblemImage(360, 0.0, 1.0);
  EXPECT_EQ(inkOf(start.copy(180, 0, 180, 270)), 0);
}

// Counts the text runs a painter hands to its engine.
class CountingEngine : public QPaintEngine {
 public:
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPath(const QPainterPath&) override {}
  void drawTextItem(const QPointF&, const QTextItem&) override { ++textItems; }
  Type type() const override { return QPaintEngine::User; }
  int textItems = 0;
};

class CountingDevice : public QPaintDevice {
 public:
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable CountingEngine engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return 1100;
      case PdmHeight: return 720;
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDepth: return 32;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
      default: return 0;
    }
  }
};

TEST(BackdropPainterTest, OneTextRunPerRowWithCharacters) {
  CountingDevice device;
  {
    QPainter p(&device);
    paintBackdropFrame(p, 1100, 720, 12.3, 1.0);
  }
  const auto grid = backdropGrid(1100, 720);
  int rowsWithCharacters = 0;
  for (int row = 0; row < grid.rows; ++row)
    if (backdropLine(row, grid, 12.3).find_first_not_of(' ') != std::string::npos)
      ++rowsWithCharacters;
  EXPECT_GT(rowsWithCharacters, 0);
  EXPECT_EQ(device.engine.textItems, rowsWithCharacters);
}


// The largest difference of any channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  return largest;
}

TEST(BackdropGlowCacheTest, CopiedGlowMatchesThePaintedOneAndIsDrawnOncePerLook) {
  const QColor page(0x08, 0x09, 0x0B);
  struct Case {
    int width, height;
    double t, intensity;
  };
  // Both ends of the glow's swing (sin(0.04 t) = ±1), the middle, a fractional place, a tall
  // window, dim and lit.
  const Case cases[] = {{1100, 720, 0.0, 1.0},  {1100, 720, 39.27, 1.0}, {1100, 720, 117.81, 0.0},
                        {1100, 720, 12.3, 0.4}, {640, 900, 5.55, 1.0},   {861, 601, 70.0, 0.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " t=" << c.t << " i=" << c.intensity);
    QImage painted(c.width, c.height, QImage::Format_RGB32);
    painted.fill(page);
    {
      QPainter p(&painted);
      paintBackdropGlow(p, backdropGlow(c.width, c.height, c.t, c.intensity));
    }
    QImage copied(c.width, c.height, QImage::Format_RGB32);
    copied.fill(Qt::red);  // any pixel the copy leaves out shows
    BackdropGlowCache cache;
    {
      QPainter p(&copied);
      cache.paint(p, page, c.width, c.height, c.t, c.intensity);
    }
    EXPECT_TRUE(cache.lastPaintRebuilt());
    // Half a pixel of a glow hundreds of pixels wide: at most one level of a channel.
    EXPECT_LE(largestDifference(painted, copied), 1);

    // Later frames of the same look only copy; a new intensity or size draws it again.
    QPainter p(&copied);
    cache.paint(p, page, c.width, c.height, c.t + 30.0, c.intensity);
    EXPECT_FALSE(cache.lastPaintRebuilt());
    cache.paint(p, page, c.width, c.height, c.t, c.intensity + 0.1);
    EXPECT_TRUE(cache.lastPaintRebuilt());
    cache.paint(p, page, c.width - 1, c.height, c.t, c.intensity + 0.1);
    EXPECT_TRUE(cache.lastPaintRebuilt());
  }
}

// A picture drawn ahead on another thread gives the very pixels the paint would draw itself,
// and only for the look it was drawn for.
TEST(BackdropGlowCacheTest, PreparedPictureIsTakenOnlyForItsOwnLook) {
  const QColor page(0x08, 0x09, 0x0B);
  const int width = 861, height = 601;
  const double t = 70.0, intensity = 0.7;
  struct Case {
    const char* name;
    GlowLook prepared;
    bool taken;
  };
  const Case cases[] = {
      {"same look", {page, width, height, intensity, 1.0}, true},
      {"other intensity", {page, width, height, intensity + 0.1, 1.0}, false},
      {"other size", {page, width + 1, height, intensity, 1.0}, false},
      {"other scale", {page, width, height, intensity, 2.0}, false},
      {"other colour", {QColor(0x10, 0x09, 0x0B), width, height, intensity, 1.0}, false},
  };
  QImage expected(width, height, QImage::Format_RGB32);
  {
    BackdropGlowCache drawnHere;
    QPainter p(&expected);
    drawnHere.paint(p, page, width, height, t, intensity);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackdropGlowCache cache;
    cache.prepare(c.prepared);
    cache.prepare(c.prepared);  // asked again while it is being drawn: nothing new starts
    QImage painted(width, height, QImage::Format_RGB32);
    painted.fill(Qt::red);
    QPainter p(&painted);
    cache.paint(p, page, width, height, t, intensity);
    EXPECT_TRUE(cache.lastPaintRebuilt());
    EXPECT_EQ(cache.lastPaintTookPrepared(), c.taken);
    EXPECT_EQ(painted, expected);
    // The look now drawn needs no new picture.
    cache.prepare({page, double(width), double(height), intensity, 1.0});
    cache.paint(p, page, width, height, t, intensity);
    EXPECT_FALSE(cache.lastPaintRebuilt());
  }
}


// The characters go where plain text drawing puts them, pixel for pixel, on any frame and
// width (the rows are drawn from glyphs picked per step, not shaped again).
TEST(BackdropPainterTest, CharactersLandWhereDrawnTextWould) {
  struct Case {
    int width, height;
    double t, intensity;
  };
  const Case cases[] = {{1100, 720, 12.3, 1.0}, {1100, 720, 7.05, 0.0}, {861, 601, 70.0, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " t=" << c.t);
    QImage drawn(c.width, c.height, QImage::Format_RGB32);
    drawn.fill(Qt::black);
    QImage reference = drawn;
    {
      QPainter p(&drawn);
      paintBackdropText(p, c.width, c.height, c.t, c.intensity);
    }
    {
      QPainter p(&reference);
      QFont font(QString::fromLatin1(kMonoFamily));
      font.setPixelSize(13);
      font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
      font.setKerning(false);
      const QFontMetricsF metrics(font, &reference);
      const double baseline = 16.0 * metrics.ascent() / (metrics.ascent() + metrics.descent());
      p.setFont(font);
      p.setPen(QColor::fromRgb(kBackdropTextColour | 0xFF000000u));
      p.setOpacity(backdropTextOpacity(c.intensity));
      const auto grid = backdropGrid(c.width, c.height);
      for (int row = 0; row < grid.rows; ++row)
        p.drawText(QPointF(-4.5, 16.0 * row + baseline),
                   QString::fromStdString(backdropLine(row, grid, c.t)));
    }
    EXPECT_EQ(largestDifference(drawn, reference), 0);
    EXPECT_NE(drawn, QImage(drawn.size(), drawn.format()).copy());  // something was drawn
  }
}

}  // namespace
}  // namespace quarlo::look
