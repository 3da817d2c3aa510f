// Started by the session tests in place of the app or the installer: writes what it was given
// to "<its own path>.txt" (UTF-8, one "name=value" a line), then ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "win_text.h"

using platform::win::narrow;

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
  std::string out;
  for (int i = 1; i < argc; ++i) out += "arg=" + narrow(argv[i]) + "\n";
  wchar_t cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(sizeof cwd / sizeof cwd[0], cwd);
  out += "cwd=" + narrow(cwd) + "\n";
  wchar_t mark[256];
  out += "mark=" + (GetEnvironmentVariableW(L"QUARLO_SESSION_MARK", mark, 256) ? narrow(mark) : std::string("none")) + "\n";
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  out += "session=" + std::to_string(session) + "\n";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  out += "desktop=" + (si.lpDesktop ? narrow(si.lpDesktop) : std::string()) + "\n";
  out += "show=" + std::string((si.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(si.wShowWindow) : "default") + "\n";
  // Written whole under a temporary name, so a reader never sees half of it.
  const std::wstring target = std::wstring(self, n) + L".txt", tmp = target + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD wrote = 0;
  WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr);
  CloseHandle(f);
  return MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
