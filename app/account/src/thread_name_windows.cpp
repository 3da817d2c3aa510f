#include <windows.h>

#include <string>

#include "thread_name.h"

namespace quarlo::account {

void nameThisThread(const char* name) {
  // Looked up at run time: Windows has it since 10 (1607) and the mingw headers do not declare it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  const std::string narrow(name);
  const std::wstring wide(narrow.begin(), narrow.end());  // the names are ASCII
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace quarlo::account
