// HTTPS through libcurl (its OpenSSL build): one easy handle, and so one connection, per GET.
// Peer and host checks stay on; the extra certificate joins the roots curl loads.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/https_client.h"

namespace platform {
namespace {

// State of one GET, handed to the curl callbacks as their user pointer and read by get()
// afterwards. stopped records that the caller ended the transfer, which curl reports only as an
// error code.
struct Transfer {
  const HttpsGet& req;
  CURL* curl;
  bool statusGiven = false;
  bool stopped = false;
  int status = 0;

  // Once set, stopped stays set, so this also returns true after onStatus or onBody has refused.
  bool cancelled() {
    if (req.cancelled && req.cancelled()) stopped = true;
    return stopped;
  }

  // The status goes out once, when the final header block is complete; a 1xx block before it
  // is only a preamble.
  bool giveStatus() {
    if (statusGiven) return true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;
    statusGiven = true;
    status = static_cast<int>(code);
    if (req.onStatus && !req.onStatus(status)) stopped = true;
    return !stopped;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const bool blankLine = len == 0 || (len <= 2 && (data[0] == '\r' || data[0] == '\n'));
  if (blankLine && !t.giveStatus()) return 0;
  return len;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  // A return other than len makes curl abort with a write error. The status goes first, so onBody
  // never runs before onStatus.
  if (!t.giveStatus() || t.cancelled()) return 0;
  // curl keeps its writes within the buffer size it was given, but the caller's bound must
  // hold whatever curl does.
  const size_t piece = std::max<size_t>(1, t.req.maxPiece);
  // With 2500 bytes and maxPiece 1000 the caller gets 1000, 1000 and 500; the floor of 1 keeps a
  // zero maxPiece from looping forever. Each view points into curl's buffer, good only during the
  // call.
  for (size_t off = 0; off < len; off += piece) {
    const std::string_view part(data + off, std::min(piece, len - off));
    if (t.req.onBody && !t.req.onBody(part)) {
      t.stopped = true;
      return 0;
    }
  }
  return len;
}

// curl calls this even while no data arrives, so a cancel is noticed on a stalled connection;
// nonzero aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

// Runs before the TLS handshake. The store takes its own reference to each certificate, so the
// client's destructor must still free extra_.
CURLcode addTrusted(CURL*, void* sslContext, void* user) {
  const auto& certs = *static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (X509* cert : certs) X509_STORE_add_cert(store, cert);  // a duplicate is ignored
  return CURLE_OK;
}

// Reads until PEM_read_X509 returns null, at the end of the file or at a certificate it cannot
// parse. An empty path or a file that does not open gives an empty list. The caller owns the
// pointers.
std::vector<X509*> readCertificates(const std::string& path) {
  std::vector<X509*> certs;
  if (path.empty()) return certs;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return certs;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
  std::fclose(f);
  return certs;
}

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(const HttpsSettings& settings) : extra_(readCertificates(settings.extraTrustedPem)) {}
  ~CurlClient() override {
    for (X509* cert : extra_) X509_free(cert);
  }

  HttpsOutcome get(const HttpsGet& req) override {
    HttpsOutcome out;
    CURL* curl = curl_easy_init();
    if (!curl) {
      out.detail = "libcurl: no handle";
      return out;
    }
    Transfer t{req, curl};
    char why[CURL_ERROR_SIZE] = {0};
    // curl takes 0 as no time limit, so a zero or negative limit becomes 1 ms.
    const long limitMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, req.limit.count()));
    // A maxPiece of 100 gives a 1024-byte buffer; onData cuts a full one into ten pieces of 100
    // and one of 24.
    const long buffer = static_cast<long>(std::clamp<size_t>(req.maxPiece, 1024, CURL_MAX_READ_SIZE));
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A 3xx answer is therefore final and reaches the caller as its status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (!extra_.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addTrusted);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_);
    }

    const CURLcode rc = curl_easy_perform(curl);
    // An answer without a body never reaches the write callback.
    if (rc == CURLE_OK) t.giveStatus();
    curl_easy_cleanup(curl);

    out.status = t.status;
    // Checked first, because a stop from a callback also makes rc an error. Otherwise a connection
    // cut after a 200 header is broken with status 200, and a failed name lookup is noAnswer with
    // status 0.
    if (t.stopped) {
      out.end = HttpsEnd::stopped;
    } else if (rc == CURLE_OK && t.statusGiven) {
      out.end = HttpsEnd::complete;
    } else {
      out.end = t.statusGiven ? HttpsEnd::broken : HttpsEnd::noAnswer;
      out.detail = why[0] ? why : curl_easy_strerror(rc);
    }
    return out;
  }

 private:
  const std::vector<X509*> extra_;
};

}  // namespace

std::unique_ptr<HttpsClient> makeHttpsClient(const HttpsSettings& settings) {
  static std::once_flag once;
  // Global setup must finish before the first handle is made; call_once makes simultaneous first
  // callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(settings);
}

}  // namespace platform
