/*
 * Prints debug lines through qDebug, without the quotes QString normally gets.
 */
#include "appcore/debug_log.h"

#include <QDebug>

namespace quarlo::app {

DebugSink defaultDebugSink() {
  return [](const QString& line) { qDebug().noquote() << line; };
}

}  // namespace quarlo::app
