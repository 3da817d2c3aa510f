/*
 * Wraps a stream so that callers see body bytes alone: the request header is put before what they
 * write and the response header is cut from what they read. header_ holds the unsent remainder,
 * and its being empty is what marks the header as sent. write, flushHeader and shutdownWrite all
 * drain it through the same path, so it goes out once and in order.
 */
#include "vless_stream.h"

#include <cstring>

#include "relay.h"

namespace proxy {

IoResult VlessStream::write(const uint8_t* data, size_t len) {
  if (header_.empty()) return len ? inner_->write(data, len) : IoResult{Io::ok, 0};
  // The header and the first bytes in one write, so they leave in one record where they fit
  // (and Vision finds the whole header in its first write).
  const size_t headerLen = header_.size();
  std::vector<uint8_t> out = header_;
  out.insert(out.end(), data, data + len);
  const IoResult r = inner_->write(out.data(), out.size());
  // header_ is untouched on this path, so a later write offers the same header bytes again.
  if (r.status != Io::ok) return {r.status};
  // If 10 bytes of a 30-byte header are taken, 20 stay in header_ and the caller is told 0.
  if (r.n < headerLen) {
    header_.erase(header_.begin(), header_.begin() + long(r.n));
    return {Io::ok, 0};
  }
  // The swap also frees the buffer, which clear() would keep for the life of the connection.
  std::vector<uint8_t>().swap(header_);
  return {Io::ok, r.n - headerLen};
}

Io VlessStream::flushHeader() {
  while (!header_.empty()) {
    const IoResult r = write(nullptr, 0);
    if (r.status != Io::ok) return r.status;
  }
  return Io::ok;
}

IoResult VlessStream::read(uint8_t* buf, size_t cap) {
  for (;;) {
    const IoResult r = inner_->read(buf, cap);
    if (r.status != Io::ok || response_.done()) return r;
    const size_t header = response_.feed(buf, r.n);
    if (response_.failed()) {
      error_ = "сервер ответил не по протоколу VLESS";
      return {Io::failed};
    }
    // The whole read was header, so it reads again; returning ok with 0 bytes would report a read
    // that brought no body.
    if (header == r.n) continue;
    // The body moves to the front of buf, over a range that may overlap: 2 header bytes in a read
    // of 100 leave 98.
    std::memmove(buf, buf + header, r.n - header);
    return {Io::ok, r.n - header};
  }
}

Io VlessStream::shutdownWrite() {
  // When the header cannot leave yet, the inner stream stays open for writing and the caller has
  // to call again.
  if (const Io io = flushHeader(); io != Io::ok) return io;
  return inner_->shutdownWrite();
}

quarlo::Result<std::unique_ptr<VlessStream>> openVless(const OutboundPlan& plan, vless::Command cmd,
                                                       const Destination& dest) {
  // The header is built before the transport is opened, so an unusable destination fails without a
  // connection.
  auto header = vless::requestHeader(plan.user, plan.flow, cmd, dest);
  if (!header.ok()) return header.error;
  auto stream = plan.transport->open();
  if (!stream.ok()) return stream.error;
  return std::make_unique<VlessStream>(std::move(stream.value), std::move(header.value));
}

}  // namespace proxy
