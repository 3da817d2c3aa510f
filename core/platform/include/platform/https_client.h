#pragma once
// HTTPS GET with the body handed over piece by piece as it arrives, so a caller can write a large
// download straight to a file and stop it at any piece. Certificates and host names are always
// checked, against the system's trusted roots plus, in a development build, one more
// certificate. Linux: libcurl; Windows: WinHTTP.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct HttpsGet {
  std::string url;                  // only https:// addresses are fetched
  std::chrono::milliseconds limit;  // the whole exchange, the body included
  size_t maxPiece = 16384;          // no piece handed to onBody is longer
  // Once the status line and the headers are in; false ends the transfer.
  std::function<bool(int status)> onStatus;
  // The body's pieces in order; false ends the transfer.
  std::function<bool(std::string_view piece)> onBody;
  // Asked about once a second and at every piece; true ends the transfer.
  std::function<bool()> cancelled;
};

enum class HttpsEnd {
  complete,  // the body ended as the server framed it
  stopped,   // a callback ended it, or it was cancelled
  noAnswer,  // no status line came: no connection, a refused certificate, the time limit
  broken,    // it failed after the status line: a cut connection, a short body, the time limit
};

struct HttpsOutcome {
  HttpsEnd end = HttpsEnd::noAnswer;
  int status = 0;      // 0 when no status line came
  std::string detail;  // the transport's own words for a failure
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Blocks its thread until the transfer ends; safe to call from several threads at once. Every
  // call uses a connection of its own and follows no redirect.
  virtual HttpsOutcome get(const HttpsGet& request) = 0;
};

struct HttpsSettings {
  // A PEM file of certificates trusted besides the system's roots; empty in release builds.
  std::string extraTrustedPem;
};

std::unique_ptr<HttpsClient> makeHttpsClient(const HttpsSettings& settings);

}  // namespace platform
