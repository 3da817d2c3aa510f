// The Qt Quick items in a real offscreen window: the painters' clocks through the app's
// lifecycle, their own layers, reduced motion, and the button's focus scrolling.
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

#include "backdrop_copy_node.h"
#include "look_setup.h"
#include "scroll_into_view.h"
#include "support/qt_test_env.h"
#include "text_art_backdrop.h"
#include "text_art_emblem.h"

// The QML module is linked in as a static plugin. Without this reference "import Quarlo.Look" in
// the scenes below would have nothing to load.
Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)

QUARLO_QT_TEST_ENVIRONMENT;

namespace quarlo::look {
namespace {

using testing::spin;
using testing::waitUntil;

// Emits the application's own signal by hand, so listeners react without the platform really
// changing state. Directly connected slots have run by the time this returns, which lets the tests
// check ticking() on the next line. QGuiApplication::applicationState() is not altered by it.
void announce(Qt::ApplicationState state) {
  emit static_cast<QGuiApplication*>(QCoreApplication::instance())->applicationStateChanged(state);
}

class CountingBackdrop : public TextArtBackdrop {
 public:
  using TextArtBackdrop::TextArtBackdrop;
  void paint(QPainter* painter) override {
    ++paints;
    TextArtBackdrop::paint(painter);
  }
  int paints = 0;
};

// Stands for ordinary content above the backdrop. Its paint count shows whether the scene graph
// asked for its pixels again, and its one flat colour can be reproduced with a plain fillRect when
// a whole window is compared.
class CountingContent : public QQuickPaintedItem {
 public:
  using QQuickPaintedItem::QQuickPaintedItem;
  void paint(QPainter* painter) override {
    ++paints;
    painter->fillRect(QRectF(0, 0, width(), height()), QColor(20, 30, 40));
  }
  int paints = 0;
};

// A shown window with the backdrop at the bottom and the content and emblem as its children, so
// both are drawn over it. The raw pointers own nothing: the items hang from the window's content
// item and go with the window. The constructor uses EXPECT because gtest's fatal assertions cannot
// be used in one.
struct Scene {
  QQuickWindow window;
  CountingBackdrop* backdrop = nullptr;
  CountingContent* content = nullptr;
  TextArtEmblem* emblem = nullptr;

  Scene() {
    window.resize(600, 400);
    backdrop = new CountingBackdrop(window.contentItem());
    backdrop->setSize(QSizeF(600, 400));
    content = new CountingContent(backdrop);
    content->setSize(QSizeF(200, 100));
    emblem = new TextArtEmblem(backdrop);
    emblem->setY(120);
    emblem->setWidth(300);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
};

TEST(TextArtItems, EmblemKeepsItsShape) {
  Scene scene;
  // The height follows the width at three quarters: 300 gives 225, and a later change to 200 gives
  // 150.
  EXPECT_DOUBLE_EQ(scene.emblem->height(), 225.0);
  scene.emblem->setWidth(200);
  EXPECT_DOUBLE_EQ(scene.emblem->height(), 150.0);
}

TEST(TextArtItems, TicksRepaintOnlyThePaintersOwnLayers) {
  Scene scene;
  // The two clocks use different units, milliseconds for the backdrop and seconds for the emblem,
  // so both conditions mean one second of animation.
  ASSERT_TRUE(waitUntil([&] { return scene.backdrop->clock() >= 1000 && scene.emblem->clock() >= 1.0; }));
  // Ten backdrop ticks a second at most, twenty for the emblem: both repainted several
  // times while the content above them was painted once.
  EXPECT_GE(scene.backdrop->paints, 3);
  // One second allows about ten backdrop steps; the rest is room for the first paint and for the
  // wait running a little over. The low minimum above lets a slow machine pass.
  EXPECT_LE(scene.backdrop->paints, 14);
  EXPECT_EQ(scene.content->paints, 1);
}

TEST(TextArtItems, LifecycleStopsAndResumesEachClockItsOwnWay) {
  Scene scene;
  ASSERT_TRUE(waitUntil([&] { return scene.emblem->ticking() && scene.emblem->clock() >= 0.3; }));

  announce(Qt::ApplicationInactive);
  EXPECT_FALSE(scene.emblem->ticking());
  EXPECT_TRUE(scene.backdrop->ticking());
  const double emblemAtStop = scene.emblem->clock();
  const double backdropBefore = scene.backdrop->clock();
  // Several times the backdrop's 100 ms step, so a running clock is sure to show a difference
  // while the emblem's has to stay exactly where it stopped.
  spin(350);
  EXPECT_DOUBLE_EQ(scene.emblem->clock(), emblemAtStop);
  EXPECT_GT(scene.backdrop->clock(), backdropBefore);  // merely inactive: keeps moving

  for (auto state : {Qt::ApplicationHidden, Qt::ApplicationSuspended}) {
    announce(state);
    EXPECT_FALSE(scene.emblem->ticking());
    EXPECT_FALSE(scene.backdrop->ticking());
    const double stored = scene.backdrop->clock();
    // Longer than the 600 ms allowed after the resume below. If the pause were counted, the clock
    // would come back at least 800 ms ahead and fail that check.
    spin(800);
    EXPECT_DOUBLE_EQ(scene.backdrop->clock(), stored);

    announce(Qt::ApplicationActive);
    EXPECT_TRUE(scene.emblem->ticking());
    EXPECT_TRUE(scene.backdrop->ticking());
    EXPECT_DOUBLE_EQ(scene.emblem->clock(), 0.0);  // the reveal plays again
    ASSERT_TRUE(waitUntil([&] { return scene.backdrop->clock() > stored; }));
    // Continued from the stored value: neither restarted nor advanced by the pause.
    EXPECT_LT(scene.backdrop->clock(), stored + 600);
    ASSERT_TRUE(waitUntil([&] { return scene.emblem->clock() > 0.0; }));
    EXPECT_LT(scene.emblem->clock(), 0.3);
  }
}

TEST(TextArtItems, ReducedMotionHoldsBothStill) {
  // The variable is set before any item exists and removed only after the inner scope has
  // destroyed the scene, so the items live wholly under reduced motion and later tests do not
  // inherit it.
  setenv("QUARLO_REDUCE_MOTION", "1", 1);
  {
    Scene scene;
    ASSERT_TRUE(waitUntil([&] { return scene.emblem->still(); }));
    EXPECT_DOUBLE_EQ(scene.emblem->clock(), 99.0);
    EXPECT_FALSE(scene.emblem->ticking());
    EXPECT_TRUE(scene.backdrop->animationsDisabled());
    EXPECT_FALSE(scene.backdrop->ticking());
    announce(Qt::ApplicationActive);
    // Long enough for several steps of either clock, so a ticker wrongly started by the Active
    // signal would be noticed.
    spin(250);
    EXPECT_FALSE(scene.emblem->ticking());
    EXPECT_FALSE(scene.backdrop->ticking());
    EXPECT_DOUBLE_EQ(scene.emblem->clock(), 99.0);
  }
  unsetenv("QUARLO_REDUCE_MOTION");
}

// Builds a scene from QML text and shows its root item in a window. The order of the members
// matters: they are destroyed in reverse, so the window goes first, then the root object, and the
// engine last, after the objects that depend on it. The root is only a visual child of the window,
// so root_ remains its sole owner.
class QmlScene {
 public:
  explicit QmlScene(const QByteArray& qml) {
    addLookImportPath(engine_);
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/Scene.qml")));
    // create() returns null when the QML does not compile, and the component's error string then
    // becomes the failure message.
    root_.reset(component.create());
    auto* item = qobject_cast<QQuickItem*>(root_.get());
    EXPECT_TRUE(item) << qPrintable(component.errorString());
    if (!item) return;
    window_.resize(int(item->width()), int(item->height()));
    item->setParentItem(window_.contentItem());
    window_.show();
    // Items gain active focus only while their window has the focus, and the focus tests below
    // depend on that.
    window_.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  template <class T = QQuickItem>
  T* find(const char* name) {
    // findChild looks only at descendants, so the root's own name has to be compared first. A
    // missing name is recorded as a failure and returned as null, which callers must check before
    // using the pointer.
    auto* found = root_->objectName() == QLatin1String(name) ? qobject_cast<T*>(root_.get())
                                                             : root_->findChild<T*>(QLatin1String(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  QObject* root() { return root_.get(); }
  QQuickWindow& window() { return window_; }

 private:
  QQmlEngine engine_;
  std::unique_ptr<QObject> root_;
  QQuickWindow window_;
};

TEST(ActionButtonFocus, ScrollsTheButtonToFourTenthsOfTheView) {
  QmlScene scene(R"(
    import QtQuick
    import Quarlo.Look
    Flickable {
        objectName: "page"
        width: 320; height: 400
        function scrollTo(item) { FocusScroll.intoView(item, 0.3, 200) }
        contentHeight: column.height
        Column {
            id: column
            width: 320
            ActionButton { objectName: "top"; width: 200; label: "Наверху"; action: () => {} }
            Item { width: 1; height: 900 }
            ActionButton { objectName: "below"; width: 200; label: "Внизу"; action: () => {} }
            Item { width: 1; height: 900 }
        }
    })");
  auto* page = scene.find("page");
  auto* below = scene.find("below");
  ASSERT_TRUE(page && below);
  below->forceActiveFocus(Qt::TabFocusReason);
  // Animated, not a jump.
  EXPECT_LT(page->property("contentY").toDouble(), 1.0);
  // With buttons 52 high, the lower one lies at 52 + 900 = 952, so the target is 952 - 0.4 * (400
  // - 52) = 812.8. The button then shows 139.2 below the top of the view.
  const double target = below->y() - kFocusScrollAlignment * (page->height() - below->height());
  ASSERT_TRUE(waitUntil([&] { return std::abs(page->property("contentY").toDouble() - target) < 0.5; }, 2000));
  const double shownAt = below->mapToItem(page, QPointF(0, 0)).y();
  EXPECT_NEAR(shownAt, 0.4 * (400 - 52), 0.5);

  // Near the start the view cannot scroll before its beginning.
  scene.find("top")->forceActiveFocus(Qt::BacktabFocusReason);
  // For the top button the same formula gives 0 - 139.2, which is held at the start of the
  // content.
  ASSERT_TRUE(waitUntil([&] { return page->property("contentY").toDouble() < 0.5; }, 2000));

  // Screens moving the focus themselves ask for their own alignment from QML.
  QMetaObject::invokeMethod(scene.root(), "scrollTo", Q_ARG(QVariant, QVariant::fromValue<QObject*>(below)));
  // An alignment of 0.3 gives 952 - 104.4 = 847.6, far enough from the earlier 812.8 for the
  // half-pixel tolerance to tell them apart. The item is passed as a QVariant because untyped QML
  // function parameters are of that type.
  const double nearer = below->y() - 0.3 * (page->height() - below->height());
  ASSERT_TRUE(waitUntil([&] { return std::abs(page->property("contentY").toDouble() - nearer) < 0.5; }, 2000));
}

TEST(ActionButtonFocus, ScrollTargetTable) {
  struct Case { double start, extent, view, minY, maxY, want; };
  // The first row is the plain formula, 900 - 0.4 * 348 = 760.8. The second would be negative and
  // stops at minY, the third would be 1660.8 and stops at maxY. In the last, maxY lies below minY,
  // as with content shorter than the view, and minY has to win.
  for (const auto& c : {Case{900, 52, 400, 0, 1452, 760.8}, Case{10, 52, 400, 0, 1452, 0},
                        Case{1800, 52, 400, 0, 1452, 1452}, Case{100, 52, 400, 0, -5, 0}})
    EXPECT_NEAR(scrollTargetFor(c.start, c.extent, c.view, c.minY, c.maxY, 0.4), c.want, 1e-9);
  const auto curve = easeOutCubicCurve();
  EXPECT_NEAR(curve.valueForProgress(0.0), 0.0, 1e-6);
  EXPECT_NEAR(curve.valueForProgress(1.0), 1.0, 1e-6);
  // An ease-out cubic has covered 1 - 0.75^3, about 0.58, of the way after a quarter of the time.
  // A straight line would be at 0.25 and a quadratic ease-out at about 0.44, so both would fail.
  EXPECT_GT(curve.valueForProgress(0.25), 0.45);
}

TEST(ActionButtonBehaviour, InactiveLeavesTheFocusChainAndFailuresAreReported) {
  QmlScene scene(R"(
    import QtQuick
    import Quarlo.Look
    Item {
        width: 400; height: 300
        property int runs: 0
        Column {
            ActionButton { objectName: "first"; width: 200; label: "Первая"; autofocus: true; action: () => runs++ }
            ActionButton { objectName: "inactive"; width: 200; label: "Неактивная" }
            ActionButton { objectName: "failing"; width: 200; label: "Сбой"; action: () => { throw new Error("сломалось") } }
        }
    })");
  auto* first = scene.find("first");
  ASSERT_TRUE(waitUntil([&] { return first->hasActiveFocus(); }));
  QTest::keyClick(&scene.window(), Qt::Key_Tab);
  EXPECT_TRUE(scene.find("failing")->hasActiveFocus());  // the inactive one is skipped

  auto* failing = scene.find("failing");
  // The spy takes the signal by its text signature, since the button is known here only as a
  // QQuickItem, which has no such member. The signature must match exactly or nothing is recorded.
  QSignalSpy failures(failing, SIGNAL(actionFailed(QString)));
  QTest::keyClick(&scene.window(), Qt::Key_Enter);
  ASSERT_EQ(failures.count(), 1);
  EXPECT_TRUE(failures.at(0).at(0).toString().contains(QStringLiteral("сломалось")));

  QTest::keyClick(&scene.window(), Qt::Key_Backtab);
  QTest::keyClick(&scene.window(), Qt::Key_Select);
  // Exactly one run shows that Select triggers the action, that Backtab also passed over the
  // inactive button, and that neither taking the focus nor the failing button's Enter ran it.
  EXPECT_EQ(scene.root()->property("runs").toInt(), 1);
}

// The rectangle-by-rectangle copy lands the same pixels as one draw through the whole region.
TEST(BackdropCopy, RectanglesMatchOneDrawThroughTheRegion) {
  QImage frame(300, 200, QImage::Format_RGB32);
  // The colour depends on the position, so a rectangle copied from the wrong place in the frame
  // shows up as a difference.
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) frame.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  // Larger than the 300 by 200 frame on purpose: the region reaches places the frame does not
  // cover, and those must keep the fill colour. Taking out the two cards splits it into seven
  // rectangles, one or two to each horizontal band.
  const QRegion window(0, 0, 320, 240);
  const struct {
    const char* name;
    QRegion region;
    QPointF origin;
  } cases[] = {
      {"one rectangle", QRegion(10, 10, 100, 50), QPointF(0, 0)},
      {"window minus two cards",
       window.subtracted(QRegion(180, 20, 100, 60)).subtracted(QRegion(180, 100, 100, 80)), QPointF(0, 0)},
      {"partly outside the frame", QRegion(250, 150, 100, 100) + QRegion(0, 0, 5, 5), QPointF(0, 0)},
      {"frame placed away from the origin", window.subtracted(QRegion(40, 40, 20, 150)), QPointF(17, 9)},
      {"empty", QRegion(), QPointF(0, 0)},
  };
  for (const auto format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
    // With the origin at (17, 9) the copy must shift each rectangle back into the frame, so the
    // target's x = 60 is read from x = 43. An empty region must leave the picture as it was
    // filled.
    for (const auto& c : cases) {
      QImage expected(320, 240, format), actual(320, 240, format);
      expected.fill(QColor(1, 2, 3));
      actual.fill(QColor(1, 2, 3));
      {
        QPainter painter(&expected);
        painter.setClipRegion(c.region);
        painter.drawImage(c.origin, frame);
      }
      {
        QPainter painter(&actual);
        copyFrameByRectangles(painter, frame, c.origin, c.region);
      }
      EXPECT_EQ(actual, expected) << c.name << " format " << format;
    }
  }
}

// The software renderer draws the backdrop through its node of rectangle copies: under two
// opaque cards the window shows the painted frame everywhere the cards leave free.
TEST(BackdropCopy, SoftwareWindowShowsThePaintedFrameAroundOpaqueCards) {
  setenv("QUARLO_REDUCE_MOTION", "1", 1);
  // The graphics API is a process-wide choice that has to be made before a window is created, so
  // the previous value is kept and put back once the window is gone.
  const auto api = QQuickWindow::graphicsApi();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  {
    QQuickWindow window;
    window.resize(480, 320);
    auto* backdrop = new TextArtBackdrop(window.contentItem());
    backdrop->setSize(QSizeF(480, 320));
    backdrop->setBackground(QColor(0x08, 0x09, 0x0B));
    backdrop->setIntensity(1.0);
    const QRect cards[] = {QRect(260, 30, 180, 110), QRect(260, 160, 180, 120)};
    for (const QRect& card : cards) {
      auto* box = new CountingContent(backdrop);
      box->setPosition(card.topLeft());
      box->setSize(card.size());
      // Promises the scene graph that the card covers its whole area, which lets the software
      // renderer leave out what lies beneath. That gives the backdrop a region with holes to copy.
      box->setOpaquePainting(true);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    // With motion reduced the backdrop paints time zero, so the direct paint() call below gives
    // the same picture as the one in the window. The short spin after this lets a frame with that
    // state be drawn before the grab.
    ASSERT_TRUE(waitUntil([&] { return backdrop->animationsDisabled(); }));
    spin(100);
    const QImage shown = window.grabWindow().convertToFormat(QImage::Format_RGB32);

    QImage expected(480, 320, QImage::Format_RGB32);
    QPainter painter(&expected);
    backdrop->paint(&painter);
    for (const QRect& card : cards) painter.fillRect(card, QColor(20, 30, 40));
    // The painter is still in scope at the comparison, so it has to be ended before the image is
    // read.
    painter.end();
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(shown, expected);
  }
  QQuickWindow::setGraphicsApi(api);
  unsetenv("QUARLO_REDUCE_MOTION");
}


// A border drawn as lines, side pieces and all, lands the pixels of one bordered rectangle, over
// a background that is not one colour, with the software renderer that draws them.
TEST(FrameLinesLook, SamePixelsAsABorderedRectangle) {
  const auto api = QQuickWindow::graphicsApi();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  const struct {
    int width, height, line;
  } cases[] = {{200, 130, 1}, {420, 261, 1}, {150, 128, 3}, {40, 64 + 2, 1}, {12, 5, 2}};
  // Each size is drawn twice, first with the bordered Rectangle as the reference and then with
  // FrameLines. The colour is translucent, so pieces overlapping at a corner would blend twice and
  // differ. In the 12 by 5 case two lines of 2 leave a single row between them.
  for (const auto& c : cases) {
    QImage pictures[2];
    for (int lines = 0; lines < 2; ++lines) {
      const QByteArray border =
          lines ? QByteArray("FrameLines { anchors.fill: parent; lineWidth: %3; color: Qt.rgba(1, 1, 1, 0.16) }")
                : QByteArray("Rectangle { anchors.fill: parent; color: 'transparent'; border.width: %3;"
                             " border.color: Qt.rgba(1, 1, 1, 0.16) }");
      // The item sits 10 pixels inside the gradient, so anything drawn outside its bounds is
      // compared as well. The numbered places are filled by arg() in turn, width, height, then
      // line, and a repeated one is replaced everywhere it occurs.
      const QByteArray qml = QByteArray("import QtQuick\nimport Quarlo.Look\n"
                                        "Item { width: %1 + 20; height: %2 + 20\n"
                                        "  Rectangle { anchors.fill: parent; gradient: Gradient {"
                                        " GradientStop { position: 0; color: '#203040' }"
                                        " GradientStop { position: 1; color: '#805020' } } }\n"
                                        "  Item { x: 10; y: 10; width: %1; height: %2\n    ") +
                             border + "\n  }\n}\n";
      QQmlEngine engine;
      addLookImportPath(engine);
      QQmlComponent component(&engine);
      component.setData(QString::fromLatin1(qml).arg(c.width).arg(c.height).arg(c.line).toUtf8(),
                        QUrl(QStringLiteral("qrc:/test/Frame.qml")));
      std::unique_ptr<QObject> root(component.create());
      auto* item = qobject_cast<QQuickItem*>(root.get());
      ASSERT_TRUE(item) << qPrintable(component.errorString());
      QQuickWindow window;
      window.resize(int(item->width()), int(item->height()));
      item->setParentItem(window.contentItem());
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
      ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
      pictures[lines] = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    }
    EXPECT_EQ(pictures[1], pictures[0]) << c.width << "x" << c.height << " line " << c.line;
  }
  QQuickWindow::setGraphicsApi(api);
}

}  // namespace
}  // namespace quarlo::look
