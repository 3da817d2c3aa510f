// Stack traces on Windows: return addresses of the current thread, module-relative, which the
// release's symbol files turn into names.
#include <windows.h>

#include "appcore/debug_log.h"

namespace quarlo::app {

QString currentStackTrace() {
  void* frames[48];
  const USHORT n = CaptureStackBackTrace(1, 48, frames, nullptr);
  QString out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module)) {
      GetModuleFileNameW(module, name, MAX_PATH);
    }
    const auto offset = reinterpret_cast<quintptr>(frames[i]) - reinterpret_cast<quintptr>(module);
    out += QStringLiteral("#%1 %2+0x%3").arg(i).arg(QString::fromWCharArray(name)).arg(offset, 0, 16);
    if (i + 1 < n) out += QLatin1Char('\n');
  }
  return out;
}

}  // namespace quarlo::app
