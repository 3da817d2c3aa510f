#pragma once
// The process-wide handler for errors nothing else caught: one line to the debug output and
// the app keeps running. Exceptions escaping an event handler on the UI thread are caught by
// GuardedApplication; other code that catches at its top hands what it caught here.
#include <exception>

#include <QGuiApplication>

#include "appcore/debug_log.h"

namespace quarlo::app {

// Makes `sink` the target of the handler's lines (the start sequence does this first thing).
void installUnhandledErrorHandler(DebugSink sink);

// Writes "quarlo: необработанная ошибка: " + the error's text, a line break and the stack.
void reportUnhandledError(const std::exception_ptr& error);

// An application object whose event handlers' escaping errors are reported as handled. The
// runner needs QApplication (the tray's menu is a widget); the app's tests QGuiApplication.
template <class Base>
class GuardedEvents : public Base {
 public:
  GuardedEvents(int& argc, char** argv) : Base(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return Base::notify(receiver, event);
    } catch (...) {
      // Reported as handled: the event counts as consumed and the loop goes on.
      reportUnhandledError(std::current_exception());
      return true;
    }
  }
};

class GuardedApplication : public GuardedEvents<QGuiApplication> {
 public:
  using GuardedEvents<QGuiApplication>::GuardedEvents;
};

}  // namespace quarlo::app
