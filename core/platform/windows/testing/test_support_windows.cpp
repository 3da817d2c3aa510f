/*
 * Gives the tests the Windows side of their helpers: raw pipe clients, held pipe names, folder
 * rights, child processes and service manager queries. RawConn::open hands an overlapped pipe
 * handle to PipeRawConn, where sending and reading both go through the timed io. Program starts a
 * child on an anonymous pipe, its reader thread fills collected_, and wait takes that text only
 * after joining the thread. removeService uses waitForService, which polls serviceRecord, between
 * stopping and deleting.
 */
#include "test_support.h"

#include <windows.h>

#include <aclapi.h>

#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "win_text.h"

namespace platform::testing {
namespace {

using win::narrow;
using win::widen;

// The client end of a pipe. Its operations share one event, so only one read or write may be under
// way at a time.
class PipeRawConn final : public RawConn {
 public:
  explicit PipeRawConn(HANDLE h) : h_(h), ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeRawConn() override {
    finishSending();
    CloseHandle(ev_);
  }

  void send(const std::string& data) override {
    size_t off = 0;
    // io offers at most 1 MiB per call, so 2.5 MiB needs at least three rounds. The ten seconds
    // apply to each round, and a failed round ends the send without telling the caller.
    while (h_ != INVALID_HANDLE_VALUE && off < data.size()) {
      DWORD n = 0;
      if (!io(false, const_cast<char*>(data.data() + off), data.size() - off, std::chrono::seconds(10), n) || n == 0) return;
      off += n;
    }
  }

  void finishSending() override {
    // A pipe handle has no half-close, so this ends reading too: a later readToEnd returns an
    // empty string at once. The invalid value makes the destructor's repeated call do nothing.
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

  std::string readToEnd(std::chrono::milliseconds limit) override {
    if (h_ == INVALID_HANDLE_VALUE) return "";
    std::string out;
    char buf[4096];
    // The deadline is fixed once and each read gets only what is left of it, so a peer that
    // trickles bytes cannot stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      DWORD n = 0;
      if (left.count() <= 0) return out + "<no close>";
      // The marker tells a peer that kept the pipe open from one that closed it; a closed pipe
      // makes io fail with timedOut_ false, and the text comes back plain.
      if (!io(true, buf, sizeof buf, left, n)) return timedOut_ ? out + "<no close>" : out;
      if (n == 0) return out;
      out.append(buf, n);
    }
  }

 private:
  // One overlapped read or write that waits at most limit; false at the end of data, on an
  // error or when limit passes (timedOut_ then says which).
  bool io(bool read, char* buf, size_t len, std::chrono::milliseconds limit, DWORD& n) {
    timedOut_ = false;
    OVERLAPPED ov{};
    ov.hEvent = ev_;
    ResetEvent(ev_);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(len, 1u << 20));
    BOOL started = read ? ReadFile(h_, buf, chunk, nullptr, &ov) : WriteFile(h_, buf, chunk, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(ev_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      // Cancelling is only a request. The system may still use ov and buf until the operation
      // ends, so GetOverlappedResult below waits for that before they go out of scope.
      CancelIoEx(h_, &ov);
      timedOut_ = true;
    }
    // The operation may have finished just before the cancel; its bytes then count as a success
    // and the time-out is withdrawn, or they would be lost.
    if (GetOverlappedResult(h_, &ov, &n, TRUE)) {
      timedOut_ = false;
      return true;
    }
    return false;
  }

  HANDLE h_;
  HANDLE ev_;
  bool timedOut_ = false;
};

class PipeBlocker final : public ChannelBlocker {
 public:
  explicit PipeBlocker(const std::string& name) : name_(widen(name)) {
    h_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  }
  ~PipeBlocker() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // The instance is still there and free: nobody replaced or took it.
  bool intact() override { return h_ != INVALID_HANDLE_VALUE && WaitNamedPipeW(name_.c_str(), 1); }

 private:
  std::wstring name_;
  HANDLE h_;
};

// The SID of the user this process runs as, as SDDL text.
std::string processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  char buf[512];
  DWORD len = 0;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
      out = narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// One argument as the C runtime of the child splits its command line.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only in front of a quote: there they are doubled and one more
    // escapes the quote, so one backslash and a quote become three backslashes and a quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// This process's environment with env laid over it, as a block for CreateProcessW.
std::wstring environmentWith(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> vars;  // names compare case-blind on Windows; ours are exact
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of zero-terminated strings ended by an empty one.
  for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    size_t eq = entry.find(L'=', 1);  // "=C:=C:\x" entries start with '='
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : env) vars[widen(k)] = widen(v);
  std::wstring out;
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  return out + L'\0';
}

}  // namespace

unsigned long currentProcessId() { return GetCurrentProcessId(); }
// The wide forms, so a value outside the ANSI code page reaches the process environment whole.
void setEnv(const std::string& name, const std::string& value) { _wputenv_s(widen(name).c_str(), widen(value).c_str()); }
void unsetEnv(const std::string& name) { _wputenv_s(widen(name).c_str(), L""); }

std::string channelIn(const TempDir& dir) {
  // Pipe names share one flat space, so the folder's last component serves as the name: a folder
  // ending in \abc gives \\.\pipe\abc.
  return R"(\\.\pipe\)" + dir.path().filename().string();
}

std::unique_ptr<RawConn> RawConn::open(const std::string& channel) {
  // io passes an OVERLAPPED, which needs the overlapped flag here. A missing or busy pipe gives
  // null without waiting.
  HANDLE h = CreateFileW(widen(channel).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<PipeRawConn>(h);
}

// A named pipe disappears with its last handle, so there is no stale one to leave behind.
bool leaveStaleChannel(const std::string&) { return true; }

std::unique_ptr<ChannelBlocker> ChannelBlocker::at(const std::string& channel) {
  return std::make_unique<PipeBlocker>(channel);
}

bool isPrivateFolder(const std::string& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points into sd, so sd is freed only after the loop.
  if (GetNamedSecurityInfoW(widen(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // Wine keeps a folder's rights as Unix mode bits: the list it reports back is rebuilt from
  // them (owner = the user Wine runs as, no protection flag). Windows reports what was set.
  const bool wine = underWine();
  const std::string user = processUserSid();
  // A null list grants everyone full access and fails here. An empty list grants nobody anything
  // and passes without a loop round.
  bool ok = dacl != nullptr && (wine || (control & SE_DACL_PROTECTED));
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    wchar_t* text = nullptr;
    std::string name;
    if (ConvertSidToStringSidW(sid, &text)) {
      name = narrow(text);
      LocalFree(text);
    }
    // One allow entry for anybody else turns ok false, which ends the loop.
    ok = IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         (wine && name == user);
  }
  LocalFree(sd);
  return ok;
}

void* ownedPipe(const std::string& name, int wellKnownOwner) {
  // WRITE_OWNER gives the handle the right that SetSecurityInfo needs to replace the owner. The
  // caller closes the returned handle.
  HANDLE h = CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX | WRITE_OWNER, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0,
                              0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(wellKnownOwner), nullptr, sid, &size) ||
      SetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

std::string besideTest(const std::string& name) {
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  std::wstring dir(self, n);
  // Keeps the trailing separator: C:\bin\t.exe leaves C:\bin\.
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return narrow(dir) + name;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Program::Program(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = quoteArg(widen(exe));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  std::wstring environment = environmentWith(env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets cmd's own buffer. On failure
  // process_ stays null and started() reports false.
  if (CreateProcessW(widen(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
  }
  CloseHandle(writeEnd);  // the child holds its own copy; the pipe ends with the child
  // Fills collected_ without a lock, so nobody may read it before joining this thread. The loop
  // ends when the last copy of the write end is closed.
  reader_ = std::thread([this, readEnd] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) collected_.append(buf, n);
    CloseHandle(readEnd);
  });
}

Program::~Program() {
  if (process_) {
    // TerminateProcess returns before the process is gone, hence the wait.
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }
  // The reader runs even when no process started, and destroying a joinable std::thread would end
  // the test program.
  if (reader_.joinable()) reader_.join();
}

bool Program::running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

Outcome Program::wait(std::chrono::milliseconds limit) {
  Outcome o;
  // The result can be had once: process_ is cleared below, so a second call, like a start that
  // failed, returns exit -1 and no output.
  if (!process_) return o;
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    o.exit = static_cast<int>(code);
  } else {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
  }
  CloseHandle(process_);
  process_ = nullptr;
  if (reader_.joinable()) reader_.join();
  o.output = collected_;
  return o;
}

namespace {

class Sc {
 public:
  explicit Sc(SC_HANDLE h) : h_(h) {}
  ~Sc() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Sc openService(const std::string& name, DWORD rights) {
  // The right to connect is enough to open an existing service, whose handle stays valid after the
  // manager's is closed.
  Sc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Sc(nullptr);
  return Sc(OpenServiceW(manager.get(), widen(name).c_str(), rights));
}

}  // namespace

ServiceRecord serviceRecord(const std::string& name) {
  ServiceRecord r;
  Sc s = openService(name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!s) return r;
  r.exists = true;
  // Holds the structure and the strings its pointers lead to. The second query overwrites it, so
  // the first one's fields are copied out before.
  std::vector<BYTE> buf(16384);
  DWORD needed = 0;
  if (QueryServiceConfigW(s.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), static_cast<DWORD>(buf.size()),
                          &needed)) {
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    r.binaryPath = c->lpBinaryPathName ? narrow(c->lpBinaryPathName) : "";
    r.displayName = c->lpDisplayName ? narrow(c->lpDisplayName) : "";
    r.account = c->lpServiceStartName ? narrow(c->lpServiceStartName) : "";
    r.serviceType = c->dwServiceType;
    r.startType = c->dwStartType;
    r.errorControl = c->dwErrorControl;
  }
  if (QueryServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    r.description = d->lpDescription ? narrow(d->lpDescription) : "";
  }
  SERVICE_STATUS_PROCESS st{};
  if (QueryServiceStatusEx(s.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
    r.state = st.dwCurrentState;
    r.pid = st.dwProcessId;
    r.controlsAccepted = st.dwControlsAccepted;
    r.win32ExitCode = st.dwWin32ExitCode;
    r.specificExitCode = st.dwServiceSpecificExitCode;
  }
  return r;
}

bool waitForService(const std::string& name, unsigned long state, std::chrono::milliseconds limit) {
  return eventually(limit, [&] {
    ServiceRecord r = serviceRecord(name);
    // Real service states start at 1 (SERVICE_STOPPED), which leaves 0 free to mean gone.
    return state == 0 ? !r.exists : r.exists && r.state == state;
  });
}

unsigned long controlService(const std::string& name, unsigned long control) {
  Sc s = openService(name, SERVICE_ALL_ACCESS);
  if (!s) return GetLastError();
  SERVICE_STATUS st{};
  // Zero means the request was accepted, not that the service has reached the new state;
  // waitForService watches for that.
  return ControlService(s.get(), control, &st) ? 0 : GetLastError();
}

void removeService(const std::string& name) {
  Sc s = openService(name, SERVICE_ALL_ACCESS);
  if (!s) return;
  SERVICE_STATUS st{};
  // The result is ignored: a service that is not running refuses the stop, and the wait below then
  // finds it stopped at once.
  ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
  waitForService(name, SERVICE_STOPPED, std::chrono::seconds(15));
  // Deletion only marks the service; it goes once it has stopped and the last open handle, s among
  // them, is closed.
  DeleteService(s.get());
}

Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            std::chrono::milliseconds limit) {
  Program p(exe, args, env);
  return p.wait(limit);
}

}  // namespace platform::testing
