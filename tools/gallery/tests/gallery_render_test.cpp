// Renders the gallery offscreen and checks what the pixels show: the states of the button,
// the focus line, the gradient title and the emblem.
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

#include "look_setup.h"
#include "support/qt_test_env.h"

Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)
Q_IMPORT_QML_PLUGIN(Quarlo_GalleryPlugin)

QUARLO_QT_TEST_ENVIRONMENT;

namespace quarlo::look {
namespace {

using testing::spin;
using testing::waitUntil;

int channelDistance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue())});
}

class Gallery {
 public:
  explicit Gallery(const QString& focusKind) {
    addLookImportPath(engine_);
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Quarlo/Gallery/GalleryPage.qml")));
    root_.reset(component.createWithInitialProperties({{QStringLiteral("focusKind"), focusKind}}));
    page_ = qobject_cast<QQuickItem*>(root_.get());
    EXPECT_TRUE(page_) << qPrintable(component.errorString());
    if (!page_) return;
    window_.resize(int(page_->width()), int(page_->height()));
    page_->setParentItem(window_.contentItem());
    window_.show();
    window_.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // Let the reveal finish and the 200 ms focus transition settle.
    auto* emblem = item("emblemOn");
    EXPECT_TRUE(waitUntil([&] { return emblem->property("clock").toDouble() >= 2.0; }));
    spin(300);
  }

  QQuickItem* item(const char* name) const {
    auto* found = page_->findChild<QQuickItem*>(QLatin1String(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  QRect rectOf(const char* name) const {
    auto* it = item(name);
    return it->mapRectToScene(QRectF(0, 0, it->width(), it->height())).toAlignedRect();
  }
  QImage grab() { return window_.grabWindow(); }
  QQuickWindow& window() { return window_; }
  int activations() const { return page_->property("activations").toInt(); }

 private:
  QQmlEngine engine_;
  std::unique_ptr<QObject> root_;
  QQuickItem* page_ = nullptr;
  QQuickWindow window_;
};

const QColor kPrimaryFill(0xE9, 0xED, 0xF2);
const QColor kFocusLine(0x7F, 0xC8, 0xFF);

TEST(GalleryRender, ButtonStatesShowInThePixels) {
  Gallery gallery(QStringLiteral("primary"));
  const QImage image = gallery.grab();
  ASSERT_FALSE(image.isNull());

  // Busy: full opacity, the primary fill unblended, the indicator in the dark label colour
  // where the prompt would be.
  auto* busy = gallery.item("primaryBusy");
  EXPECT_DOUBLE_EQ(busy->opacity(), 1.0);
  const QRect busyRect = gallery.rectOf("primaryBusy");
  EXPECT_LE(channelDistance(image.pixelColor(busyRect.right() - 4, busyRect.top() + 4), kPrimaryFill), 2);
  auto* spinner = busy->findChild<QQuickItem*>(QStringLiteral("spinner"));
  ASSERT_TRUE(spinner);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_FALSE(busy->findChild<QQuickItem*>(QStringLiteral("prompt"))->isVisible());
  const QRect spin = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height())).toAlignedRect();
  int dark = 0;
  for (int y = spin.top(); y <= spin.bottom(); ++y)
    for (int x = spin.left(); x <= spin.right(); ++x) dark += qGray(image.pixel(x, y)) < 110;
  EXPECT_GT(dark, 10);

  // Inactive: the whole button at 45 % over what lies behind it.
  auto* inactive = gallery.item("primaryInactive");
  EXPECT_DOUBLE_EQ(inactive->opacity(), 0.45);
  const QRect offRect = gallery.rectOf("primaryInactive");
  const QColor behind = image.pixelColor(offRect.left() - 4, offRect.top() + 4);
  const QColor shown = image.pixelColor(offRect.left() + 4, offRect.top() + 4);
  const auto blend = [](int fill, int back) { return int(0.45 * fill + 0.55 * back + 0.5); };
  const QColor expected(blend(kPrimaryFill.red(), behind.red()), blend(kPrimaryFill.green(), behind.green()),
                        blend(kPrimaryFill.blue(), behind.blue()));
  EXPECT_LE(channelDistance(shown, expected), 3) << qPrintable(shown.name()) << " vs " << qPrintable(expected.name());

  // Busy without an action: busy wins, full opacity.
  EXPECT_DOUBLE_EQ(gallery.item("otherBusyNoAction")->opacity(), 1.0);

  // The focused button (autofocus) carries the 3-pixel light-blue line; others do not.
  auto* focused = gallery.item("primaryEnabled");
  EXPECT_TRUE(focused->hasActiveFocus());
  const QRect focusRect = gallery.rectOf("primaryEnabled");
  for (int inset : {0, 1, 2})
    EXPECT_LE(channelDistance(image.pixelColor(focusRect.left() + inset, focusRect.center().y()), kFocusLine), 2)
        << inset;
  const QRect otherRect = gallery.rectOf("otherEnabled");
  EXPECT_GT(channelDistance(image.pixelColor(otherRect.left(), otherRect.center().y()), kFocusLine), 40);

  // Prompt only without icon and busy; heights at least 52, a long label grows the button.
  EXPECT_TRUE(gallery.item("otherEnabled")->property("showsPrompt").toBool());
  EXPECT_FALSE(gallery.item("otherIcon")->property("showsPrompt").toBool());
  EXPECT_FALSE(gallery.item("otherBusy")->property("showsPrompt").toBool());
  for (const char* name : {"primaryEnabled", "primaryBusy", "otherIcon", "otherInactive"})
    EXPECT_DOUBLE_EQ(gallery.item(name)->height(), 52.0) << name;
  EXPECT_GT(gallery.item("longLabel")->height(), 52.0);
}

TEST(GalleryRender, OtherKindFocusLine) {
  Gallery gallery(QStringLiteral("other"));
  const QImage image = gallery.grab();
  EXPECT_TRUE(gallery.item("otherEnabled")->hasActiveFocus());
  const QRect r = gallery.rectOf("otherEnabled");
  for (int inset : {0, 1, 2})
    EXPECT_LE(channelDistance(image.pixelColor(r.center().x(), r.top() + inset), kFocusLine), 2) << inset;
  EXPECT_GT(channelDistance(image.pixelColor(r.center().x(), r.top() + 4), kFocusLine), 30);  // only 3 pixels
}

TEST(GalleryRender, ClicksAndKeysReachOnlyEnabledButtons) {
  Gallery gallery(QStringLiteral("primary"));
  auto click = [&](const char* name) {
    QTest::mouseClick(&gallery.window(), Qt::LeftButton, Qt::NoModifier, gallery.rectOf(name).center());
    spin(30);
  };
  click("primaryBusy");
  click("primaryInactive");
  click("otherBusy");
  EXPECT_EQ(gallery.activations(), 0);
  click("otherEnabled");
  EXPECT_EQ(gallery.activations(), 1);
  click("primaryIcon");
  EXPECT_EQ(gallery.activations(), 2);

  gallery.item("primaryEnabled")->forceActiveFocus();
  QTest::keyClick(&gallery.window(), Qt::Key_Space);
  QTest::keyClick(&gallery.window(), Qt::Key_Return);
  EXPECT_EQ(gallery.activations(), 4);
  gallery.item("otherBusy")->forceActiveFocus();
  QTest::keyClick(&gallery.window(), Qt::Key_Return);
  EXPECT_EQ(gallery.activations(), 4);
}

TEST(GalleryRender, GradientOnlyOnTheTitleGlyphs) {
  Gallery gallery(QStringLiteral("primary"));
  auto* title = gallery.item("wordMark");
  const QRect r = gallery.rectOf("wordMark");
  // The backdrop keeps moving: hold its clock still between the two pictures by comparing
  // the same frame with and without the title.
  const QImage with = gallery.grab();
  title->setOpacity(0.0);  // hidden would let the column close up under it
  const QImage without = gallery.grab();
  title->setOpacity(1.0);

  auto glyphPixels = [&](int y, int& count, int& brightest) {
    count = 0;
    brightest = 0;
    for (int x = r.left(); x <= r.right(); ++x) {
      if (channelDistance(with.pixelColor(x, y), without.pixelColor(x, y)) > 8) {
        ++count;
        brightest = std::max(brightest, qGray(with.pixel(x, y)));
      }
    }
  };
  int count = 0, brightest = 0, changed = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      changed += channelDistance(with.pixelColor(x, y), without.pixelColor(x, y)) > 8;
  // Glyphs only: far from a filled box.
  EXPECT_GT(changed, r.width() * r.height() / 20);
  EXPECT_LT(changed, r.width() * r.height() / 2);
  // The corners lie outside every glyph.
  for (QPoint p : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
    EXPECT_LE(channelDistance(with.pixelColor(p), without.pixelColor(p)), 8);
  // Bright near the top, near-black just below the middle.
  glyphPixels(r.top() + int(0.22 * r.height()), count, brightest);
  EXPECT_GT(count, 0);
  EXPECT_GT(brightest, 190);
  glyphPixels(r.top() + int(0.56 * r.height()), count, brightest);
  EXPECT_GT(count, 0);
  EXPECT_LT(brightest, 90);
}

TEST(GalleryRender, EmblemIsDrawnBright) {
  Gallery gallery(QStringLiteral("primary"));
  const QImage image = gallery.grab();
  auto* emblem = gallery.item("emblemOn");
  EXPECT_DOUBLE_EQ(emblem->height(), 0.75 * emblem->width());
  // Lit emblem characters (alpha level 6 or more of #EEF0F3) stand far above the backdrop,
  // whose characters are drawn at 0.135 opacity.
  auto countBright = [&](const QRect& r) {
    int bright = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) bright += qGray(image.pixel(x, y)) > 90;
    return bright;
  };
  const QRect r = gallery.rectOf("emblemOn");
  EXPECT_GT(countBright(r), 1500);
  EXPECT_LT(countBright(r.translated(0, r.height() + 10)), 50);
}

}  // namespace
}  // namespace quarlo::look
