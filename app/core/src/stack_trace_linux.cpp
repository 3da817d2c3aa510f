// Stack traces from glibc's unwinder; the Windows build gets its own file.
#include <execinfo.h>

#include <cstdlib>

#include "appcore/debug_log.h"

namespace quarlo::app {

QString currentStackTrace() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  QString out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += QStringLiteral("#%1 ").arg(i - 1);
    out += names ? QString::fromLocal8Bit(names[i]) : QString::asprintf("%p", frames[i]);
    if (i + 1 < n) out += QLatin1Char('\n');
  }
  std::free(names);
  return out;
}

}  // namespace quarlo::app
