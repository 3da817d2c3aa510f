#pragma once
// The app's debug output: the start-step and unhandled-error lines go here and nowhere else.
#include <functional>

#include <QString>

namespace quarlo::app {

using DebugSink = std::function<void(const QString& line)>;

// Writes to the platform's debug output (qDebug: the debugger on Windows, stderr here).
DebugSink defaultDebugSink();

// The current thread's call stack, one frame a line.
QString currentStackTrace();

}  // namespace quarlo::app
