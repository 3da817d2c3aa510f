// The look's controls in a real offscreen window, driven by real keys and clicks: the one
// activation piece every control is built on, the segmented choice and the switch that take no
// input while locked, the dialog that keeps the keyboard, the page header's back arrow and the
// clipboard read back.
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

#include "clipboard.h"
#include "look_setup.h"
#include "support/qt_test_env.h"

// A statically linked QML plugin has to be named in the program, or the linker may drop it and the
// snippets could not import Quarlo.Look.
Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)

QUARLO_QT_TEST_ENVIRONMENT;

namespace quarlo::look {
namespace {

using testing::spin;

// One QML snippet in a window; its root records what it heard in `heard`.
class Snippet {
 public:
  // Compiles the body inside a 500 by 400 root item, then shows it in a window of the same size.
  // hear turns its argument into a string, so a switch's boolean arrives as "true" or "false".
  // Fatal gtest assertions cannot be used in a constructor, hence the EXPECT followed by an early
  // return; a QML error is printed with the failure.
  explicit Snippet(const QByteArray& body) {
    addLookImportPath(engine_);
    QQmlComponent component(&engine_);
    component.setData("import QtQuick\nimport Quarlo.Look\nItem {\n width: 500; height: 400\n"
                      " property var heard: []\n function hear(x) { heard = heard.concat([String(x)]) }\n" +
                          body + "\n}",
                      QUrl("qrc:/controls_test.qml"));
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(root_) << component.errorString().toStdString();
    if (!root_) return;
    window_.resize(500, 400);
    // This sets only the visual parent; root_ still owns the item.
    root_->setParentItem(window_.contentItem());
    window_.show();
    window_.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // Items get active focus only in an active window, so the keyboard tests depend on this wait.
    testing::waitUntil([&] { return window_.isActive(); }, 2000);
  }
  QQuickItem* item(const char* name) {
    auto* found = find(root_.get(), QLatin1String(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  QStringList heard() const { return root_->property("heard").toStringList(); }
  void set(const char* property, const QVariant& v) { root_->setProperty(property, v); }
  void focus(const char* name) {
    item(name)->forceActiveFocus(Qt::TabFocusReason);
    spin(10);
  }
  // Sends the key to the window, which passes it to the focused item. With autoRepeat a second
  // press marked as a repeat comes before the single release, as when a key is held down.
  void key(Qt::Key k, bool autoRepeat = false) {
    QTest::sendKeyEvent(QTest::Press, &window_, k, QString(), Qt::NoModifier);
    if (autoRepeat) {
      QKeyEvent again(QEvent::KeyPress, k, Qt::NoModifier, QString(), true);
      QGuiApplication::sendEvent(&window_, &again);
    }
    QTest::sendKeyEvent(QTest::Release, &window_, k, QString(), Qt::NoModifier);
    spin(10);
  }
  // Clicks the window at the centre of the named item, not the item itself. Whatever lies on top
  // there receives the click, which the dialog test uses to click outside the dialog.
  void click(const char* name) {
    QQuickItem* i = item(name);
    QTest::mouseClick(&window_, Qt::LeftButton, {}, i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
    spin(20);
  }
  QQuickItem* focused() const { return window_.activeFocusItem(); }

 private:
  // Walks the visual tree, depth first, so it also reaches items that a Loader or a control
  // creates at run time. The first match wins, so a name should be unique within a snippet.
  static QQuickItem* find(QQuickItem* under, const QString& name) {
    if (!under) return nullptr;
    if (under->objectName() == name) return under;
    for (QQuickItem* child : under->childItems())
      if (QQuickItem* f = find(child, name)) return f;
    return nullptr;
  }
  // Members are destroyed in reverse order: the root item goes first, then the window, and the
  // engine that the item's QML runs on goes last.
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

// Checks both sides of activation: which input fires the control once, and which leaves it silent.
// The second, disabled control records under another name, so a stray activation would show.
TEST(LookControls, PressableActivatesOnTheFourKeysAClickAndTheAccessibilityPressOnly) {
  Snippet s("Pressable { objectName: 'p'; width: 100; height: 40; accessibleName: 'Ок'; onActivated: hear('a') }\n"
            "Pressable { objectName: 'off'; y: 50; width: 100; height: 40; pressEnabled: false; onActivated: hear('off') }");
  s.focus("p");
  struct Case {
    Qt::Key key;
    bool activates;
  };
  for (const Case& c : {Case{Qt::Key_Return, true}, Case{Qt::Key_Enter, true}, Case{Qt::Key_Space, true},
                        Case{Qt::Key_Select, true}, Case{Qt::Key_A, false}, Case{Qt::Key_Escape, false},
                        Case{Qt::Key_Tab, false}}) {
    SCOPED_TRACE(c.key);
    s.set("heard", QStringList());
    // Focus is set again on each pass because a key such as Tab may have moved it.
    s.focus("p");
    s.key(c.key);
    EXPECT_EQ(s.heard().size(), c.activates ? 1 : 0);
  }
  // A held key does not repeat the press.
  s.set("heard", QStringList());
  s.focus("p");
  s.key(Qt::Key_Space, true);
  EXPECT_EQ(s.heard(), QStringList({"a"}));
  // heard is not cleared since the held key, so the click has to add a second "a".
  s.click("p");
  EXPECT_EQ(s.heard(), QStringList({"a", "a"}));
  EXPECT_TRUE(s.item("p")->hasActiveFocus()) << "a click moves the focus to the control";
  // A control that may not be pressed hears neither keys nor clicks.
  s.set("heard", QStringList());
  s.focus("off");
  s.key(Qt::Key_Return);
  s.click("off");
  EXPECT_TRUE(s.heard().isEmpty());
}

// Tiles are found as the control's object name, an underscore and the option's value. The handler
// in the snippet writes the chosen value back, and the later steps build on that stored choice.
TEST(LookControls, SegmentedChoiceSignalsAnotherTileAndIgnoresInputWhileLocked) {
  Snippet s("property bool lock: false\n"
            "SegmentedChoice { objectName: 'dns'; width: 300; value: 'std'; locked: lock\n"
            "  options: [{label: 'Обычный', value: 'std'}, {label: 'Без рекламы', value: 'ads'}, {label: 'Детский', value: 'kids'}]\n"
            "  onChosen: (v) => { hear(v); value = v } }");
  // Three options in a width of 300 give 100 each.
  EXPECT_DOUBLE_EQ(s.item("dns_std")->height(), 44.0);
  EXPECT_DOUBLE_EQ(s.item("dns_std")->width(), 100.0) << "tiles share the width equally";
  s.click("dns_ads");
  EXPECT_EQ(s.heard(), QStringList({"ads"}));
  s.click("dns_ads");
  EXPECT_EQ(s.heard(), QStringList({"ads"})) << "the chosen tile again changes nothing";
  // Keyboard: Right moves to the next tile, Space chooses it.
  s.focus("dns_ads");
  s.key(Qt::Key_Right);
  EXPECT_EQ(s.focused(), s.item("dns_kids"));
  s.key(Qt::Key_Space);
  EXPECT_EQ(s.heard(), QStringList({"ads", "kids"}));
  s.set("lock", true);
  // "kids" is the current choice, so an unlocked "std" tile would signal here; silence can only
  // come from the lock.
  s.click("dns_std");
  s.focus("dns_std");
  s.key(Qt::Key_Return);
  EXPECT_EQ(s.heard(), QStringList({"ads", "kids"})) << "locked tiles take no input";
}

// The signal carries the new position and the snippet stores it in checked. That is why the click
// reports true and the following Space reports false.
TEST(LookControls, SwitchSignalsTheNewPositionUnlessLocked) {
  Snippet s("property bool lock: false\n"
            "ToggleSwitch { objectName: 'lan'; width: 400; label: 'Домашняя сеть'; locked: lock\n"
            "  onToggled: (on) => { hear(on); checked = on } }");
  s.click("lan");
  s.focus("lan");
  s.key(Qt::Key_Space);
  EXPECT_EQ(s.heard(), QStringList({"true", "false"}));
  s.set("lock", true);
  s.click("lan");
  // The switch was focused before it was locked, so the key is aimed at it just as the earlier one
  // was.
  s.key(Qt::Key_Space);
  EXPECT_EQ(s.heard(), QStringList({"true", "false"}));
}

// Closes the dialog in four ways, one per pass. Setting open makes the Loader create a fresh
// dialog, and the closed handler clears open again, so each pass starts without one.
TEST(LookControls, DialogTakesTheKeyboardAndClosesByItsButtonEscapeOrAClickOutside) {
  Snippet s("property bool open: false\n"
            "Pressable { objectName: 'under'; width: 100; height: 40; onActivated: hear('under') }\n"
            "Loader { anchors.fill: parent; active: open\n"
            "  sourceComponent: ModalDialog { title: 'Код'; onClosed: { hear('closed'); open = false }\n"
            "    Text { objectName: 'code'; text: 'K7M2P9QX' } } }");
  // The control underneath holds the focus first, so the dialog has to take it away. Had it not,
  // Return would activate this control and "under" would be heard.
  s.focus("under");
  for (const char* how : {"button", "escape", "outside", "return"}) {
    SCOPED_TRACE(how);
    s.set("heard", QStringList());
    s.set("open", true);
    spin(20);
    ASSERT_TRUE(s.item("dialogButton"));
    EXPECT_TRUE(s.item("dialogButton")->hasActiveFocus()) << "the dialog holds the keyboard";
    s.key(Qt::Key_Tab);
    EXPECT_TRUE(s.item("dialogButton")->hasActiveFocus()) << "Tab does not leave the dialog";
    if (QByteArray(how) == "button") s.click("dialogButton");
    if (QByteArray(how) == "escape") s.key(Qt::Key_Escape);
    // The control underneath sits in the top left corner, away from the dialog's panel. The click
    // has to close the dialog without also reaching the control.
    if (QByteArray(how) == "outside") s.click("under");
    if (QByteArray(how) == "return") s.key(Qt::Key_Return);
    // The exact list also rules out a second closed signal from one action.
    EXPECT_EQ(s.heard(), QStringList({"closed"})) << "nothing under the dialog was pressed";
  }
}

// The arrow has to answer both click and Return, one signal each, and the title has to carry its
// text at 18 pixels.
TEST(LookControls, PageHeaderBackArrowByClickAndKeyAndTheTitleStyle) {
  Snippet s("PageHeader { objectName: 'header'; width: 400; title: 'Настройки'; onBack: hear('back') }");
  s.click("backButton");
  s.focus("backButton");
  s.key(Qt::Key_Return);
  EXPECT_EQ(s.heard(), QStringList({"back", "back"}));
  QQuickItem* title = s.item("pageTitle");
  EXPECT_EQ(title->property("text").toString(), "Настройки");
  EXPECT_DOUBLE_EQ(title->property("font").value<QFont>().pixelSize(), 18);
}

// Puts Cyrillic text with a link through the C++ call, then reads it back twice: from Qt's own
// clipboard and from QML.
TEST(LookControls, ClipboardHoldsExactlyWhatWasPut) {
  const QString text = QStringLiteral("Приглашение в Quarlo: установите приложение https://x/app/ и код AB12");
  Clipboard::put(text);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
  // Component.onCompleted runs while the snippet is being created, so the text must already be on
  // the clipboard by then.
  Snippet s("Component.onCompleted: hear(Clipboard.text())");
  EXPECT_EQ(s.heard(), QStringList({text}));
}

}  // namespace
}  // namespace quarlo::look
