// The control channel on Windows: the named pipe \\.\pipe\quarlo in byte mode. Its descriptor
// lets the system and the administrators do anything and interactive users read and write;
// the client reads the pipe's owner before it writes a byte, so a process that took the name
// first never sees a request. Every wait is overlapped, so a deadline or a close from another
// thread ends it.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/local_channel.h"
#include "security_descriptor.h"
#include "win_text.h"

namespace platform {
namespace {

using quarlo::Error;
using quarlo::Result;
using win::sysError;

// Interactive users get read (0x120089) and write-data (0x2) only. Generic write would also
// hold FILE_CREATE_PIPE_INSTANCE, with which any of them could add an instance of the running
// service's pipe and answer clients from it while the owner check still reads the system.
constexpr wchar_t kPipeSddl[] = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;IU)";

// Milliseconds left until the deadline for a Win32 wait; 0 once it has passed.
DWORD msLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() >= INFINITE - 1) return INFINITE - 1;
  return static_cast<DWORD>(left.count()) + 1;  // round up so we never wake a hair early
}

Error timedOut() { return Error("канал службы: время ожидания истекло", ERROR_TIMEOUT); }
Error closedByUs() { return Error("канал службы закрыт", ERROR_OPERATION_ABORTED); }

bool peerGone(DWORD e) { return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA; }

class Event {
 public:
  Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (h_) CloseHandle(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

class PipeConn final : public LocalConn {
 public:
  PipeConn(HANDLE h, bool serverEnd) : h_(h), serverEnd_(serverEnd) {}
  ~PipeConn() override { CloseHandle(h_); }

  Result<size_t> readSome(char* buf, size_t n, Deadline deadline) override {
    if (n > 1u << 30) n = 1u << 30;
    auto got = transfer(deadline, "чтение", [&](OVERLAPPED* ov) {
      return ReadFile(h_, buf, static_cast<DWORD>(n), nullptr, ov);
    });
    if (!got.ok() && peerGone(static_cast<DWORD>(got.error.code))) return size_t{0};
    if (!got.ok()) return got.error;
    return static_cast<size_t>(got.value);
  }

  Error writeAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      auto put = transfer(deadline, "запись", [&](OVERLAPPED* ov) { return WriteFile(h_, data.data(), chunk, nullptr, ov); });
      if (!put.ok()) return put.error;
      data.remove_prefix(put.value);
    }
    return {};
  }

  uint32_t peerPid() override {
    ULONG pid = 0;
    if (!serverEnd_ || !GetNamedPipeClientProcessId(h_, &pid)) return 0;
    return pid;
  }

  Error peerIsSystem() override {
    if (h_ == INVALID_HANDLE_VALUE || !h_) return Error("канал службы: нет дескриптора");
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD e =
        GetSecurityInfo(h_, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (e != ERROR_SUCCESS) return sysError("канал службы: владелец", e);
    const bool trusted = win::isSystemOrAdministrators(owner);
    LocalFree(sd);
    if (!trusted) return Error("канал службы занят другим процессом");
    return {};
  }

  void shutdown() override {
    stopped_.store(true);
    SetEvent(stop_.get());
    CancelIoEx(h_, nullptr);
  }

 private:
  // Starts one overlapped read or write and waits for it until the deadline or a shutdown;
  // an operation that completes while it is being cancelled still counts.
  template <class Start>
  Result<DWORD> transfer(Deadline deadline, const char* what, Start start) {
    if (stopped_.load()) return closedByUs();
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    ResetEvent(io_.get());
    if (!start(&ov) && GetLastError() != ERROR_IO_PENDING) {
      return sysError(std::string("канал службы: ") + what, GetLastError());
    }
    HANDLE waits[2] = {io_.get(), stop_.get()};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, msLeft(deadline));
    if (woke != WAIT_OBJECT_0) CancelIoEx(h_, &ov);
    DWORD n = 0;
    if (GetOverlappedResult(h_, &ov, &n, TRUE)) return n;
    const DWORD e = GetLastError();
    if (e == ERROR_OPERATION_ABORTED) return woke == WAIT_TIMEOUT ? timedOut() : closedByUs();
    return sysError(std::string("канал службы: ") + what, e);
  }

  HANDLE h_;
  bool serverEnd_;
  Event io_;
  Event stop_;
  std::atomic<bool> stopped_{false};
};

quarlo::Result<HANDLE> createInstance(const std::wstring& name, const win::SecurityDescriptor& sd, bool first) {
  SECURITY_ATTRIBUTES sa = sd.attributes();
  const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  // Buffer sizes 0: the system's defaults.
  HANDLE h = CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &sa);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("канал службы: создание");
  return h;
}

class PipeListener final : public LocalListener {
 public:
  PipeListener(std::wstring name, win::SecurityDescriptor sd, HANDLE first)
      : name_(std::move(name)), sd_(std::move(sd)), waiting_(first) {}

  ~PipeListener() override {
    close();
    if (waiting_ != INVALID_HANDLE_VALUE) CloseHandle(waiting_);
  }

  Result<std::unique_ptr<LocalConn>> accept() override {
    if (closed_.load()) return closedByUs();
    if (waiting_ == INVALID_HANDLE_VALUE) {
      auto h = createInstance(name_, sd_, false);
      if (!h.ok()) return h.error;
      waiting_ = h.value;
    }
    OVERLAPPED ov{};
    ov.hEvent = connected_.get();
    ResetEvent(connected_.get());
    DWORD e = ConnectNamedPipe(waiting_, &ov) ? ERROR_PIPE_CONNECTED : GetLastError();
    if (e == ERROR_IO_PENDING) {
      HANDLE waits[2] = {connected_.get(), close_.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(waiting_, &ov);
      DWORD unused = 0;
      e = GetOverlappedResult(waiting_, &ov, &unused, TRUE) ? ERROR_PIPE_CONNECTED : GetLastError();
    }
    if (closed_.load()) return closedByUs();  // a client that came with the close finds the pipe gone
    // ERROR_NO_DATA: the client has come and gone already; serving it reads the end of data.
    if (e != ERROR_PIPE_CONNECTED && e != ERROR_NO_DATA) {
      CloseHandle(waiting_);  // an instance whose connect failed is spent
      waiting_ = INVALID_HANDLE_VALUE;
      return sysError("канал службы: ожидание клиента", e);
    }
    HANDLE conn = waiting_;
    waiting_ = INVALID_HANDLE_VALUE;
    // The next instance exists before this connection is served: a client arriving meanwhile
    // waits for it instead of finding no pipe, which would mean "the service is not running".
    // Should it fail, the next accept tries again.
    if (auto next = createInstance(name_, sd_, false); next.ok()) waiting_ = next.value;
    return std::unique_ptr<LocalConn>(new PipeConn(conn, true));
  }

  void close() override {
    closed_.store(true);
    SetEvent(close_.get());
  }

 private:
  std::wstring name_;
  win::SecurityDescriptor sd_;
  HANDLE waiting_;  // the instance a client connects to next; used by accept() only
  Event connected_;
  Event close_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string defaultChannelPath() { return R"(\\.\pipe\quarlo)"; }

Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& path) {
  const std::wstring name = win::widen(path);
  auto sd = win::SecurityDescriptor::fromSddl(kPipeSddl);
  if (!sd.ok()) return sd.error.wrap("канал службы: ");
  // A pipe somebody serves already is not replaced: the first instance flag refuses it on
  // Windows, and the wait below also catches it where the flag is not enforced (Wine). The
  // wait only asks whether an instance exists; it connects to nothing.
  if (WaitNamedPipeW(name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    return Error("канал службы: имя уже занято другим процессом", ERROR_ACCESS_DENIED);
  }
  auto first = createInstance(name, sd.value, true);
  if (!first.ok()) return first.error;
  return std::unique_ptr<LocalListener>(new PipeListener(name, std::move(sd.value), first.value));
}

Result<std::unique_ptr<LocalConn>> connectLocal(const std::string& path, Deadline deadline) {
  const std::wstring name = win::widen(path);
  for (;;) {
    // Identification only: a server may learn who we are, never act as us. Write-data rather
    // than generic write: an interactive user holds no more on the pipe.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<LocalConn>(new PipeConn(h, false));
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) {
      static_assert(kChannelMissing == ERROR_FILE_NOT_FOUND);
      return sysError("канал службы: служба не запущена", e);
    }
    if (e != ERROR_PIPE_BUSY) return sysError("канал службы: открытие", e);
    // Every instance is busy: wait for a free one, within the caller's deadline. The wait's own
    // result does not matter; the next open tells (also when the pipe has gone meanwhile).
    const DWORD ms = msLeft(deadline);
    if (ms == 0) return timedOut();
    WaitNamedPipeW(name.c_str(), ms);
  }
}

}  // namespace platform
