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

class GuardedApplication : public QGuiApplication {
 public:
  GuardedApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quarlo::app
