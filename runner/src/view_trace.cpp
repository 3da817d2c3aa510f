#include "view_trace.h"

#include <cstdio>

#include <QQuickWindow>

#include "appcore/app_shell.h"
#include "appcore/home_screen.h"

namespace quarlo::runner {
namespace {

// What a user reads on the home screen, by the items' object names.
const char* const kTexts[] = {"pillText", "statusText", "connectLabel", "ratesLine", "amountsLine",
                              "cardTitle", "cardText", "noticeText", "statusError", "updateTitle",
                              "updateBody", "title", "pageTitle", "checkTitle", "accountLine", "snackText",
                              "checkVerdict", "checkDetail0", "checkDetail4"};

void line(const QString& text) {
  std::fprintf(stderr, "quarlo: view: %s\n", text.toUtf8().constData());
  std::fflush(stderr);
}

QQuickItem* find(QQuickItem* under, const QString& name) {
  if (under->objectName() == name) return under;
  for (QQuickItem* child : under->childItems()) {
    if (QQuickItem* found = find(child, name)) return found;
  }
  return nullptr;
}

// The item's place in the window, in whole pixels as the window draws them.
QString rectOf(QQuickItem* item) {
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

bool shows(QQuickItem* item) {
  // opacity() is an item's own value, so a fully transparent ancestor is found only by walking up.
  for (QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0) return false;
  }
  return true;
}

}  // namespace

bool ViewTrace::enabled() { return qEnvironmentVariableIntValue("QUARLO_TRACE_VIEW") == 1; }

ViewTrace::ViewTrace(QQuickItem& root, app::AppShell& shell, QObject* parent)
    : QObject(parent), root_(root), shell_(shell) {
  timer_.setInterval(50);
  connect(&timer_, &QTimer::timeout, this, &ViewTrace::sample);
  timer_.start();
  connect(&shell_, &app::AppShell::homeChanged, this, &ViewTrace::followHome);
  followHome();
}

void ViewTrace::followHome() {
  auto* home = qobject_cast<app::HomeScreen*>(shell_.home());
  // A home already traced is skipped, since a second connection would print and count each poll
  // twice.
  if (!home || home == tracedHome_) return;
  tracedHome_ = home;
  connect(home->connection(), &app::ConnectionController::polled, this,
          [this](bool on) { line(QStringLiteral("poll %1 %2").arg(++polls_).arg(on ? "on" : "off")); });
}

void ViewTrace::sample() {
  for (const char* name : kTexts) {
    QQuickItem* item = find(&root_, QString::fromLatin1(name));
    const QString now = item && shows(item) ? item->property("text").toString() : QString();
    QString& before = shown_[QString::fromLatin1(name)];
    if (now == before) continue;
    before = now;
    line(QStringLiteral("%1=%2").arg(QString::fromLatin1(name), now));
  }
  // Where to click: the connect button's round part, the update card's button and the link to
  // the connection check, their middles in window coordinates.
  trackPlace(QStringLiteral("connectButton"), "diameter");
  trackPlace(QStringLiteral("updateButton"), "height");
  trackPlace(QStringLiteral("checkLink"), "height");
  // The header's page buttons and the buttons of the pages they open.
  for (const char* name : {"helpButton", "settingsButton", "signOutButton", "checkButton", "helpCheckButton", "backButton"})
    trackPlace(QString::fromLatin1(name), "height");
  // What has the keyboard, by its object name (empty: nothing, or an unnamed item).
  QQuickItem* focused = root_.window() ? root_.window()->activeFocusItem() : nullptr;
  note(QStringLiteral("focus"), focused ? focused->objectName() : QString());
  // Where the shown tooltip and the tiles lie, for the pixel checks: x,y,width,height.
  QQuickItem* tip = nullptr;
  for (const char* owner : {"helpButton", "settingsButton"}) {
    if (QQuickItem* button = find(&root_, QString::fromLatin1(owner))) {
      QQuickItem* t = find(button, QStringLiteral("tip"));
      if (t && shows(t)) tip = t;
    }
  }
  note(QStringLiteral("tipRect"), tip ? rectOf(tip) : QString());
  for (const char* tile : {"tileSupport", "tileAccount", "tileSettings"}) {
    QQuickItem* item = find(&root_, QString::fromLatin1(tile));
    note(QString::fromLatin1(tile) + QStringLiteral("Rect"), item && shows(item) ? rectOf(item) : QString());
  }
}

void ViewTrace::note(const QString& name, const QString& value) {
  QString& before = shown_[name];
  if (value == before) return;
  before = value;
  line(name + QStringLiteral("=") + value);
}

void ViewTrace::trackPlace(const QString& name, const char* heightProperty) {
  QQuickItem* button = find(&root_, name);
  QString where;
  if (button && shows(button)) {
    const QPointF c = button->mapToScene(QPointF(button->width() / 2, button->property(heightProperty).toDouble() / 2));
    where = QStringLiteral("%1,%2").arg(qRound(c.x())).arg(qRound(c.y()));
  }
  QString& before = shown_[name];
  if (where != before) {
    before = where;
    line(name + QStringLiteral("=") + where);
  }
}

}  // namespace quarlo::runner
