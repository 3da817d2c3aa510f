/*
 * Writes an exception and the current stack trace to the installed sink, or to the default one
 * when none is installed.
 */
#include "appcore/unhandled_error.h"

#include <mutex>

namespace quarlo::app {
namespace {

// The handler is process-wide by nature; the lock lets background threads report too.
std::mutex g_sinkMutex;
DebugSink g_sink;

QString describe(const std::exception_ptr& error) {
  try {
    // A null pointer throws nothing and falls through to the general text.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("неизвестная ошибка");
}

}  // namespace

void installUnhandledErrorHandler(DebugSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = std::move(sink);
}

void reportUnhandledError(const std::exception_ptr& error) {
  const QString line = QStringLiteral("quarlo: необработанная ошибка: ") + describe(error) +
                       QLatin1Char('\n') + currentStackTrace();
  // The sink is copied under the lock but called outside it, so a sink that reports again cannot
  // deadlock.
  DebugSink sink;
  {
    std::lock_guard lock(g_sinkMutex);
    sink = g_sink;
  }
  if (!sink) sink = defaultDebugSink();
  sink(line);
}

}  // namespace quarlo::app
