// Sessions on Windows: terminal-services session IDs, the session user's token and
// environment, and programs started as that user on the interactive desktop, or detached
// from the service with no window.
#include <windows.h>

#include <userenv.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "platform/sessions.h"
#include "win_text.h"

namespace platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

class EnvironmentBlock {
 public:
  ~EnvironmentBlock() {
    if (block_) DestroyEnvironmentBlock(block_);
  }
  void** out() { return &block_; }
  void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

std::wstring folderOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

uint32_t sessionOfProcess(uint32_t pid) {
  DWORD session = 0;
  if (pid == 0 || !ProcessIdToSessionId(pid, &session)) return 0;
  return session;
}

quarlo::Error launchInSession(uint32_t session, const std::string& path) {
  // 0 names the session at the physical console; 0xFFFFFFFF there means nobody is attached.
  const DWORD id = session == 0 ? WTSGetActiveConsoleSessionId() : session;
  if (id == 0xFFFFFFFF) return quarlo::Error("за консолью никто не работает");
  Handle token;
  if (!WTSQueryUserToken(id, token.out())) {
    return win::lastError(session == 0 ? "за консолью никто не работает"
                                       : "в сеансе " + std::to_string(id) + " никто не вошёл");
  }
  // The user's own environment, nothing of the service's.
  EnvironmentBlock env;
  if (!CreateEnvironmentBlock(env.out(), token.get(), FALSE)) return win::lastError("окружение пользователя");

  const std::wstring program = win::widen(path);
  std::wstring line = win::quoteProgram(program);  // no arguments: the app starts with its window
  const std::wstring folder = folderOf(program);
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(token.get(), program.c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT, env.get(), folder.empty() ? nullptr : folder.c_str(), &si,
                            &pi)) {
    return win::lastError("запуск " + path);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

quarlo::Error startDetached(const std::string& path, const std::vector<std::string>& args) {
  const std::wstring program = win::widen(path);
  std::wstring line = win::quoteProgram(program);
  for (const std::string& a : args) line += L" " + win::quoteArgument(win::widen(a));
  const std::wstring folder = folderOf(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // Its own process group, no console of ours, no handle inherited; not waited for.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                      nullptr, folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
    return win::lastError("запуск " + path);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

const char* runnerFileName() { return "quarlo.exe"; }

}  // namespace platform
