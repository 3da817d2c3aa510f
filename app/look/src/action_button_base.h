/*
 * Holds the button's properties and derives from action, busy and icon the flags its looks can
 * bind to. Those three share stateChanged, which also refreshes whether Tab reaches the button.
 * Key presses end in activate(), which calls the action only while interactive() holds.
 */
#pragma once
// Behaviour of the app's one push button; ActionButton.qml adds its looks. The action is a
// JavaScript function; a button without one is inactive, a busy button withholds it.
#include <QJSValue>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace quarlo::look {

class ActionButtonBase : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
  Q_PROPERTY(QJSValue action READ action WRITE setAction NOTIFY stateChanged)
  Q_PROPERTY(bool primary READ primary WRITE setPrimary NOTIFY primaryChanged)
  Q_PROPERTY(QUrl icon READ icon WRITE setIcon NOTIFY stateChanged)
  Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY stateChanged)
  Q_PROPERTY(bool autofocus READ autofocus WRITE setAutofocus NOTIFY autofocusChanged)
  Q_PROPERTY(bool interactive READ interactive NOTIFY stateChanged)
  Q_PROPERTY(bool inactive READ inactive NOTIFY stateChanged)
  Q_PROPERTY(bool showsPrompt READ showsPrompt NOTIFY stateChanged)
  Q_PROPERTY(bool showsIcon READ showsIcon NOTIFY stateChanged)

 public:
  static constexpr qreal kMinimumHeight = 52;
  static constexpr qreal kInactiveOpacity = 0.45;

  explicit ActionButtonBase(QQuickItem* parent = nullptr);

  QString label() const { return label_; }
  void setLabel(const QString& v);
  QJSValue action() const { return action_; }
  void setAction(const QJSValue& v);
  bool primary() const { return primary_; }
  void setPrimary(bool v);
  QUrl icon() const { return icon_; }
  void setIcon(const QUrl& v);
  bool busy() const { return busy_; }
  void setBusy(bool v);
  bool autofocus() const { return autofocus_; }
  void setAutofocus(bool v);

  bool hasAction() const { return action_.isCallable(); }
  bool interactive() const { return hasAction() && !busy_; }
  // Not the opposite of interactive(): a busy button is neither, with or without an action, so it
  // stays in the focus chain.
  bool inactive() const { return !hasAction() && !busy_; }
  bool showsIcon() const { return !busy_ && !icon_.isEmpty(); }
  // While busy, neither this nor showsIcon() holds; otherwise exactly one does.
  bool showsPrompt() const { return !busy_ && icon_.isEmpty(); }

  // Runs the action when the button is enabled; returns whether it ran.
  Q_INVOKABLE bool activate();

 signals:
  void labelChanged();
  void primaryChanged();
  // setAction() emits this on every call, since it does not compare the functions.
  void stateChanged();
  void autofocusChanged();
  void actionFailed(const QString& message);

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Does nothing until autofocus is set and the item is complete, in a window and visible; it is
  // tried again whenever one of these may have changed.
  void takeAutofocusWhenShown();

  QString label_;
  QJSValue action_;
  bool primary_ = false;
  QUrl icon_;
  bool busy_ = false;
  bool autofocus_ = false;
  // Stays set, so hiding and showing the button does not take the focus again.
  bool autofocusDone_ = false;
};

}  // namespace quarlo::look
