// A service under the Windows service control manager: the dispatcher runs the service on its
// own thread, control requests arrive at the handler and wait in a queue for next(), states go
// back through SetServiceStatus.
#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/service_host.h"
#include "win_text.h"

namespace platform {
namespace {

class ScmHost final : public ServiceHost {
 public:
  bool registerWith(const std::wstring& name) {
    handle_ = RegisterServiceCtrlHandlerExW(name.c_str(), &ScmHost::handler, this);
    return handle_ != nullptr;
  }

  void report(ServiceState state, int exitCode) override {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(state);
    // Stop and shutdown while running, nothing else (no pause, no parameter changes).
    st.dwControlsAccepted = state == ServiceState::Running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (state == ServiceState::StartPending || state == ServiceState::StopPending) {
      // The manager's patience for a pending state; a stop takes the tunnel down first.
      st.dwCheckPoint = ++checkPoint_;
      st.dwWaitHint = 30000;
    }
    if (state == ServiceState::Stopped && exitCode != 0) {
      st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      st.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    }
    SetServiceStatus(handle_, &st);
  }

  ServiceControl next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return ServiceControl::none;
    ServiceControl c = queue_.front();
    queue_.pop_front();
    return c;
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD, void*, void* self) {
    auto* host = static_cast<ScmHost*>(self);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: host->push(ServiceControl::stop); return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: host->push(ServiceControl::interrogate); return NO_ERROR;
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void push(ServiceControl c) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(c);
    }
    cv_.notify_one();
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  DWORD checkPoint_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceControl> queue_;
};

// What the dispatcher's service thread needs; the dispatcher passes no context of its own.
struct Dispatch {
  std::wstring name;
  const std::function<int(ServiceHost&)>* body = nullptr;
  int exitCode = 1;
};
Dispatch* current = nullptr;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  ScmHost host;
  if (!host.registerWith(current->name)) return;
  try {
    current->exitCode = (*current->body)(host);
  } catch (...) {
    // The body reports its own states; one that escaped this far leaves a stopped service.
    host.report(ServiceState::Stopped, 1);
    current->exitCode = 1;
  }
}

DWORD parentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

std::wstring processImage(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return {};
  wchar_t buf[MAX_PATH * 2];
  DWORD n = static_cast<DWORD>(std::size(buf));
  std::wstring out = QueryFullProcessImageNameW(p, 0, buf, &n) ? std::wstring(buf, n) : std::wstring();
  CloseHandle(p);
  return out;
}

}  // namespace

bool startedByServiceManager() {
  // The manager is services.exe in the system folder, and it is the parent of every service
  // process it starts. Asking the dispatcher instead costs a console process a long wait
  // (10 s under Wine) before it fails.
  const DWORD parent = parentProcessId();
  if (parent == 0) return false;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring manager = std::wstring(system, n) + L"\\services.exe";
  const std::wstring image = processImage(parent);
  return !image.empty() && CompareStringOrdinal(image.c_str(), -1, manager.c_str(), -1, TRUE) == CSTR_EQUAL;
}

int runAsService(const std::string& name, const std::function<int(ServiceHost&)>& body) {
  Dispatch dispatch{win::widen(name), &body, 1};
  current = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ran = StartServiceCtrlDispatcherW(table);
  current = nullptr;
  return ran ? dispatch.exitCode : 1;
}

quarlo::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::lastError("путь программы");
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut off: a longer path than MAX_PATH
  }
}

}  // namespace platform
