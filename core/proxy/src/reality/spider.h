#pragma once
// What a REALITY client does on a connection that reached a real site instead of its server:
// it behaves as a browser would, so the connection looks like a visit. With the product's
// settings (path "/", no further crawling) that is one HTTP/2 GET of the page with the
// navigate headers and an empty padding cookie, its body read to the end. HTTP/2 with prior
// knowledge, ALPN not consulted. Without I/O of its own: TLS plaintext in and out.
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"

struct nghttp2_session;

namespace proxy::reality {

using crypto::Bytes;
using crypto::View;

class Spider {
 public:
  Spider(std::string host, std::string path, size_t padding);
  ~Spider();
  Spider(const Spider&) = delete;
  Spider& operator=(const Spider&) = delete;

  // Queues the connection preface, settings and the request; false when nghttp2 refuses.
  bool start();
  // Plaintext the server sent; false once the HTTP/2 session failed.
  bool receive(View bytes);
  // Plaintext to send now.
  Bytes takeOutput();
  // The response has ended (or was reset).
  bool done() const { return done_; }
  int status() const { return status_; }
  size_t bodyBytes() const { return body_; }
  // Site-local links of the page (href values starting with '/' or 'h', the site's own prefix
  // dropped, without a '.'): the paths a longer crawl would visit next.
  std::vector<std::string> links() const;

 private:
  friend struct SpiderCallbacks;
  std::string host_, path_;
  size_t padding_;
  nghttp2_session* session_ = nullptr;
  int32_t stream_ = -1;
  bool done_ = false;
  int status_ = 0;
  size_t body_ = 0;
  std::string page_;  // the first bytes of the body, for links
};

}  // namespace proxy::reality
