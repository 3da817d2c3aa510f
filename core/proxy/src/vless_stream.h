#pragma once
// VLESS over a stream to the server, the one layer every proxied connection goes through (the
// relay's TCP connections and UDP flows, and the probe's dialed connection): the request
// header leaves with the first bytes written, the response header is taken off before the
// first bytes read. The Vision flow, when on, sits under it and sees the header as it is.
#include <memory>
#include <string>
#include <vector>

#include "stream.h"
#include "vless.h"

namespace proxy {

class VlessStream final : public Stream {
 public:
  VlessStream(std::unique_ptr<Stream> inner, std::vector<uint8_t> requestHeader)
      : inner_(std::move(inner)), header_(std::move(requestHeader)) {}

  int fd() const override { return inner_->fd(); }
  Io handshake() override { return inner_->handshake(); }
  // n counts the caller's bytes only; the header's share of a write is not theirs. ok with
  // n == 0 when only header bytes went (the caller offers its bytes again).
  IoResult write(const uint8_t* data, size_t len) override;
  // The body only: reads that bring nothing but response header bytes are not reported.
  IoResult read(uint8_t* buf, size_t cap) override;
  // The header goes first, even with no byte after it.
  Io shutdownWrite() override;
  std::string error() const override { return error_.empty() ? inner_->error() : error_; }
  int wakeFd() const override { return inner_->wakeFd(); }
  void clearWake() override { inner_->clearWake(); }
  bool pendingOutput() const override { return inner_->pendingOutput(); }

  // Sends the request header alone when no bytes came to go with it: a server that speaks
  // first hears of the connection only then. ok once it is out (at once when it already was).
  Io flushHeader();

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> header_;  // what of the request header has not left yet
  vless::ResponseReader response_;
  std::string error_;
};

struct OutboundPlan;

// A stream through the outbound carrying cmd to dest; nothing is sent before its handshake.
quarlo::Result<std::unique_ptr<VlessStream>> openVless(const OutboundPlan& plan, vless::Command cmd,
                                                       const Destination& dest);

}  // namespace proxy
