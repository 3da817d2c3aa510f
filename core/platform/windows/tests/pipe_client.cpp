// A second process for the pipe tests: sends its first argument's line to the pipe named by
// the second as a plain client would, and prints the answer line.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE h = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  const int n = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
  std::string line(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, line.data(), n, nullptr, nullptr);
  line += '\n';
  DWORD done = 0;
  if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr)) return 4;
  std::string answer;
  char buf[4096];
  while (ReadFile(h, buf, sizeof buf, &done, nullptr) && done > 0) answer.append(buf, done);
  CloseHandle(h);
  _setmode(_fileno(stdout), _O_BINARY);  // the answer as it came, line feed and all
  std::fputs(answer.c_str(), stdout);
  return answer.empty() ? 5 : 0;
}
