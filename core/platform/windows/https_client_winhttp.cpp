// HTTPS through WinHTTP, in its asynchronous mode: the calling thread waits on the completions
// in steps of at most a second, so a cancellation or the time limit ends a transfer that the
// server has stalled, and only that thread ever closes the request. Certificate and host checks
// are WinHTTP's own and stay on (no security flag is ever set); redirects are never followed.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/https_client.h"
#include "win_text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  ~Internet() { close(); }
  Internet(const Internet&) = delete;
  Internet& operator=(Internet&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  HINTERNET get() const { return h_; }
  void close() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_;
};

// What the completion callback hands the waiting thread: one operation is pending at a time.
// Shared with the request's context, which the callback lets go when WinHTTP closes the
// request: a read still pending in WinHTTP when the transfer gives up (Wine ends one only when
// its socket does) keeps its buffer and this record alive, however long it takes.
struct Pending {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::mutex mu;
  DWORD error = 0;  // the failed operation's code; 0 when it completed
  DWORD bytes = 0;  // what a read brought
  std::vector<char> buffer;
  ~Pending() { CloseHandle(done); }
};
using PendingRef = std::shared_ptr<Pending>;

void CALLBACK onCompletion(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<PendingRef*>(context);
  if (!ref) return;  // the session's and the connection's own notes
  Pending* p = ref->get();
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      std::lock_guard lock(p->mu);
      p->bytes = length;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      std::lock_guard lock(p->mu);
      p->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (p->error == 0) p->error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;  // the last note about the request
      return;
    default:
      return;
  }
  SetEvent(p->done);
}

class Transfer {
 public:
  explicit Transfer(const HttpsGet& req) : req_(req), deadline_(Clock::now() + req.limit) {}

  HttpsOutcome run() {
    HttpsOutcome out = fetch();
    out.status = status_;
    // The request first, then its parents; WinHTTP keeps what a pending operation still needs.
    request_.close();
    connection_.close();
    session_.close();
    return out;
  }

 private:
  HttpsOutcome fetch() {
    HttpsOutcome out;
    const std::wstring url = win::widen(req_.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
      out.detail = "only https:// addresses are fetched";
      return out;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    // A session per transfer: its connection is its own.
    session_ = Internet(WinHttpOpen(L"quarlo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    HINTERNET session = session_.get();
    if (!session) return failed(out, "WinHttpOpen");
    const int ms = static_cast<int>(std::clamp<int64_t>(req_.limit.count(), 1, INT32_MAX));
    WinHttpSetTimeouts(session, ms, ms, ms, ms);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    WinHttpSetStatusCallback(session, onCompletion,
                             WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
    connection_ = Internet(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
    if (!connection_.get()) return failed(out, "WinHttpConnect");
    request_ = Internet(WinHttpOpenRequest(connection_.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request_.get()) return failed(out, "WinHttpOpenRequest");
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    auto* ref = new PendingRef(pending_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete ref;
      return failed(out, "WinHttpSetOption");
    }

    // The exchange up to the headers: no status line means no answer.
    if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context))
      return failed(out, "WinHttpSendRequest");
    if (Step s = wait(); s != Step::ok) return ended(out, s, "WinHttpSendRequest");
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) return failed(out, "WinHttpReceiveResponse");
    if (Step s = wait(); s != Step::ok) return ended(out, s, "WinHttpReceiveResponse");
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return failed(out, "WinHttpQueryHeaders");
    status_ = static_cast<int>(code);
    if (req_.onStatus && !req_.onStatus(status_)) {
      out.end = HttpsEnd::stopped;
      return out;
    }

    // The body, piece by piece; a read of nothing is its end.
    std::vector<char>& buffer = pending_->buffer;
    buffer.resize(std::clamp<size_t>(req_.maxPiece, 1, 1 << 20));
    for (;;) {
      if (req_.cancelled && req_.cancelled()) {
        out.end = HttpsEnd::stopped;
        return out;
      }
      if (!WinHttpReadData(request_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr))
        return failed(out, "WinHttpReadData");
      if (Step s = wait(); s != Step::ok) return ended(out, s, "WinHttpReadData");
      DWORD got = 0;
      {
        std::lock_guard lock(pending_->mu);
        got = pending_->bytes;
      }
      if (got == 0) {
        out.end = HttpsEnd::complete;
        return out;
      }
      if (req_.onBody && !req_.onBody(std::string_view(buffer.data(), got))) {
        out.end = HttpsEnd::stopped;
        return out;
      }
    }
  }

  enum class Step { ok, failed, cancelled, timedOut };

  // Waits for the pending operation, asking about cancellation once a second.
  Step wait() {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return Step::timedOut;
      if (WaitForSingleObject(pending_->done, static_cast<DWORD>(std::min<int64_t>(left, 1000))) == WAIT_OBJECT_0) {
        std::lock_guard lock(pending_->mu);
        if (pending_->error) {
          error_ = pending_->error;
          pending_->error = 0;
          return Step::failed;
        }
        return Step::ok;
      }
      if (req_.cancelled && req_.cancelled()) return Step::cancelled;
    }
  }

  HttpsOutcome& ended(HttpsOutcome& out, Step s, const char* what) {
    if (s == Step::cancelled) {
      out.end = HttpsEnd::stopped;
      return out;
    }
    if (s == Step::timedOut) error_ = ERROR_WINHTTP_TIMEOUT;
    return failedWith(out, what, error_);
  }

  HttpsOutcome& failed(HttpsOutcome& out, const char* what) { return failedWith(out, what, GetLastError()); }

  HttpsOutcome& failedWith(HttpsOutcome& out, const char* what, DWORD code) {
    out.end = status_ ? HttpsEnd::broken : HttpsEnd::noAnswer;
    out.detail = win::sysError(what, code).text;
    return out;
  }

  const HttpsGet& req_;
  const Clock::time_point deadline_;
  const PendingRef pending_ = std::make_shared<Pending>();
  Internet session_, connection_, request_;
  int status_ = 0;
  DWORD error_ = 0;
};

// A development build's extra certificate joins the machine's trusted roots, where WinHTTP's
// own checks find it: the checks are never switched off instead.
void trustCertificates(const std::string& pemFile) {
  if (pemFile.empty()) return;
  HANDLE f = CreateFileW(win::widen(pemFile).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string pem;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) pem.append(buf, got);
  CloseHandle(f);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) return;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr))
      CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                       nullptr);
  }
  CertCloseStore(root, 0);
}

class WinHttpClient final : public HttpsClient {
 public:
  HttpsOutcome get(const HttpsGet& request) override { return Transfer(request).run(); }
};

}  // namespace

std::unique_ptr<HttpsClient> makeHttpsClient(const HttpsSettings& settings) {
  // Once per process and file: the store keeps what it was given.
  static std::mutex mu;
  static std::vector<std::string> trusted;
  {
    std::lock_guard lock(mu);
    if (std::find(trusted.begin(), trusted.end(), settings.extraTrustedPem) == trusted.end()) {
      trustCertificates(settings.extraTrustedPem);
      trusted.push_back(settings.extraTrustedPem);
    }
  }
  return std::make_unique<WinHttpClient>();
}

}  // namespace platform
