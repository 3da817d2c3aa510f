// The configuration protocol on Windows: the named pipe \\.\pipe\quarlo-wg\NAME, one client at
// a time, open to the system and the administrators only (the configuration holds the private
// key) and never to remote clients. The requests and answers are the socket protocol's.
#include <windows.h>

#include <sddl.h>

#include <string>
#include <thread>

#include "thread_name.h"
#include "wg/device.h"

namespace wg {
namespace {

constexpr size_t kMaxRequest = 1 << 20;
constexpr wchar_t kPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

quarlo::Error winError(const std::string& what, DWORD code = GetLastError()) {
  return quarlo::Error(what + ": код " + std::to_string(code), static_cast<int>(code));
}

class PipeServer : public ConfigServer {
 public:
  // Serves on PIPE, the pipe's one instance, until destroyed.
  PipeServer(Device& dev, HANDLE pipe, std::string path, PSECURITY_DESCRIPTOR sd)
      : pipe_(pipe), dev_(dev), path_(std::move(path)), sd_(sd) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] {
      nameThisThread("wg-config");
      try {
        acceptLoop();
      } catch (...) {
      }
    });
  }
  ~PipeServer() override {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
    LocalFree(sd_);
  }
  std::string path() const override { return path_; }

 private:
  // Waits for the overlapped operation on h; false when stopping or it failed.
  bool finish(HANDLE h, OVERLAPPED& ov, DWORD& bytes, DWORD ms) {
    const HANDLE wait[2] = {ov.hEvent, stop_};
    const DWORD r = WaitForMultipleObjects(2, wait, FALSE, ms);
    if (r != WAIT_OBJECT_0) {
      CancelIoEx(h, &ov);
      GetOverlappedResult(h, &ov, &bytes, TRUE);
      return false;
    }
    return GetOverlappedResult(h, &ov, &bytes, FALSE) != FALSE;
  }

  void acceptLoop() {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      ResetEvent(ov.hEvent);
      DWORD bytes = 0;
      const bool waiting = !ConnectNamedPipe(pipe_, &ov) && GetLastError() == ERROR_IO_PENDING;
      const bool connected = waiting ? finish(pipe_, ov, bytes, INFINITE) : GetLastError() == ERROR_PIPE_CONNECTED;
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
      if (connected) serve(pipe_, ov);
      DisconnectNamedPipe(pipe_);
    }
    CloseHandle(pipe_);
    CloseHandle(ov.hEvent);
  }

  // Requests end with an empty line; a connection may carry several.
  void serve(HANDLE h, OVERLAPPED& ov) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = requestEnd(buf)) == std::string::npos) {
        ResetEvent(ov.hEvent);
        DWORD n = 0;
        if (!ReadFile(h, chunk, sizeof chunk, &n, &ov) && GetLastError() != ERROR_IO_PENDING) return;
        if (!finish(h, ov, n, 5000) || n == 0) return;
        buf.append(chunk, n);
        if (buf.size() > kMaxRequest) return;
      }
      const std::string answer = answerConfigRequest(dev_, std::string_view(buf).substr(0, end));
      buf.erase(0, end);
      ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (!WriteFile(h, answer.data(), static_cast<DWORD>(answer.size()), &n, &ov) && GetLastError() != ERROR_IO_PENDING)
        return;
      if (!finish(h, ov, n, 5000)) return;
    }
  }

  static size_t requestEnd(const std::string& b) {
    if (b.starts_with("\n")) return 1;
    size_t p = b.find("\n\n");
    return p == std::string::npos ? p : p + 2;
  }

  HANDLE pipe_;
  Device& dev_;
  std::string path_;
  PSECURITY_DESCRIPTOR sd_;
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

}  // namespace

quarlo::Result<std::unique_ptr<ConfigServer>> serveConfig(Device& device, const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:*?\"<>|") != std::string::npos || name.size() > 64)
    return quarlo::Error("invalid interface name \"" + name + "\"", ERROR_INVALID_NAME);
  const std::string path = "\\\\.\\pipe\\quarlo-wg\\" + name;
  const std::wstring wide(path.begin(), path.end());  // checked plain above
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd, nullptr))
    return winError("дескриптор канала настроек");
  // A name somebody serves is left alone (Wine does not enforce the first-instance flag: ask).
  if (WaitNamedPipeW(wide.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    LocalFree(sd);
    return quarlo::Error(path + " is in use by another device", ERROR_PIPE_BUSY);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE pipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                                 65536, 0, &sa);
  if (pipe == INVALID_HANDLE_VALUE) {
    auto e = winError(path);
    LocalFree(sd);
    return e;
  }
  return std::unique_ptr<ConfigServer>(new PipeServer(device, pipe, path, sd));
}

}  // namespace wg
