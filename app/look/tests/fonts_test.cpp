// The bundled families load from the resources under their app names, and all three draw
// Cyrillic with their own glyphs.
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <gtest/gtest.h>

#include "look_setup.h"
#include "support/qt_test_env.h"
#include "text_styles.h"

QUARLO_QT_TEST_ENVIRONMENT;

namespace quarlo::look {
namespace {

// The family name the app asks for, and the one the font database has to resolve it to.
struct FamilyCase {
  const char* appName;
  const char* registered;
};
constexpr FamilyCase kFamilies[] = {
    {"Plex", "IBM Plex Sans"},
    {"PlexCond", "IBM Plex Sans Condensed"},
    {"PlexMono", "IBM Plex Mono"},
};

TEST(BundledFonts, EveryFileIsInTheResources) {
  const auto files = bundledFontResources();
  // An exact count, so a file added to or dropped from the list shows up here; it equals the three
  // families times the four weights tried below.
  EXPECT_EQ(files.size(), 12);
  for (const auto& file : files) EXPECT_TRUE(QFile::exists(file)) << qPrintable(file);
}

TEST(BundledFonts, AppNamesResolveToTheBundledFaces) {
  for (const auto& f : kFamilies) {
    for (int weight : {400, 500, 600, 700}) {
      QFont font(QString::fromLatin1(f.appName));
      font.setPixelSize(20);
      font.setWeight(static_cast<QFont::Weight>(weight));
      // QFont only holds the request, while QFontInfo reports the face that was matched. A missing
      // weight would therefore come back as a different number.
      const QFontInfo info(font);
      EXPECT_EQ(info.family(), QLatin1String(f.registered)) << f.appName;
      EXPECT_EQ(info.weight(), weight) << f.appName;
    }
  }
  // The default font of the whole app is "Plex".
  EXPECT_EQ(QFontInfo(QGuiApplication::font()).family(), QLatin1String("IBM Plex Sans"));
}

TEST(BundledFonts, CyrillicHasRealGlyphsInAllThree) {
  // Ё and ё lie outside the contiguous А to я range of Unicode, so a font subset cut to that range
  // would fail here.
  const QString sample = QStringLiteral("ЁЖЩЯжщыё");
  for (const auto& f : kFamilies) {
    QFont font(QString::fromLatin1(f.appName));
    font.setPixelSize(28);
    // A QRawFont is one physical font without fallback. Drawing through QFont could borrow
    // Cyrillic from another family and hide a gap.
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid()) << f.appName;
    EXPECT_EQ(raw.familyName().compare(QLatin1String(f.registered), Qt::CaseInsensitive), 0)
        << qPrintable(raw.familyName());
    for (QChar ch : sample) EXPECT_TRUE(raw.supportsCharacter(ch)) << f.appName << " " << int(ch.unicode());
    const auto glyphs = raw.glyphIndexesForString(sample);
    // One glyph per UTF-16 unit is expected, since no letter in the sample needs a surrogate pair.
    ASSERT_EQ(glyphs.size(), sample.size());
    for (quint32 g : glyphs) EXPECT_NE(g, 0u) << f.appName;  // 0 is the missing-glyph box

    // Each letter leaves ink, and different letters different ink.
    auto ink = [&](const QString& text) {
      QImage image(60, 40, QImage::Format_Grayscale8);
      image.fill(Qt::white);
      QPainter p(&image);
      p.setFont(font);
      p.setPen(Qt::black);
      p.drawText(QPointF(8, 30), text);
      // The painter has to finish before its image is handed out.
      p.end();
      return image;
    };
    const QImage zhe = ink(QStringLiteral("Ж")), ya = ink(QStringLiteral("Я"));
    int dark = 0;
    for (int y = 0; y < zhe.height(); ++y)
      for (int x = 0; x < zhe.width(); ++x) dark += qGray(zhe.pixel(x, y)) < 128;
    // Enough dark pixels rule out a blank image; the comparison after it rules out one placeholder
    // shape standing for both letters.
    EXPECT_GT(dark, 30) << f.appName;
    EXPECT_NE(zhe, ya) << f.appName;
  }
}

TEST(TextStyles, DisplayAndHeading) {
  const auto display = displayStyle(48);
  EXPECT_EQ(display.family, QLatin1String("PlexCond"));
  EXPECT_EQ(display.weight, 600);
  // The spacing follows the size: -0.01 * 48 = -0.48.
  EXPECT_DOUBLE_EQ(display.letterSpacing, -0.48);
  EXPECT_DOUBLE_EQ(display.lineHeight, 1.0);
  const auto heading = headingStyle();
  EXPECT_DOUBLE_EQ(heading.pixelSize, 19);
  EXPECT_DOUBLE_EQ(heading.letterSpacing, 0);
  EXPECT_DOUBLE_EQ(heading.lineHeight, 1.1);
  // The style names the app's family, so this also goes through the substitution to the registered
  // one.
  EXPECT_EQ(QFontInfo(heading.font()).family(), QLatin1String("IBM Plex Sans Condensed"));
  EXPECT_EQ(QFontInfo(heading.font()).weight(), 600);
}

}  // namespace
}  // namespace quarlo::look
