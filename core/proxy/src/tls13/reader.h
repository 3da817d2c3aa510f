#pragma once
// A bounds-checked reader of TLS's length-prefixed fields, shared by everything here that reads
// handshake messages (our client, and the servers of the tests): after any read past the end,
// ok() is false and every later read gives zeros or nothing.
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

namespace proxy::tls13 {

class Reader {
 public:
  explicit Reader(crypto::View v) : v_(v) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == v_.size(); }
  // A big-endian number of `bytes` bytes (at most 4).
  uint32_t n(size_t bytes) {
    if (!need(bytes)) return 0;
    uint32_t r = 0;
    for (size_t i = 0; i < bytes; ++i) r = r << 8 | v_[pos_++];
    return r;
  }
  crypto::View take(size_t len) {
    if (!need(len)) return {};
    crypto::View r = v_.subspan(pos_, len);
    pos_ += len;
    return r;
  }
  // A field with a length prefix of `prefix` bytes.
  crypto::View vec(size_t prefix) { return take(n(prefix)); }

 private:
  bool need(size_t len) {
    if (!ok_ || v_.size() - pos_ < len) ok_ = false;
    return ok_;
  }
  crypto::View v_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace proxy::tls13
