// The Vision flow as a stream over the REALITY stream. The VLESS layer above writes the
// request header and reads the response header as over any stream; in between, this
// layer frames and unframes, and hands each direction to the raw socket at its switch.
#include <algorithm>
#include <utility>

#include "stream.h"
#include "vision.h"
#include "vless.h"

namespace proxy {
namespace {

// The request header's length at the front of data (version, user, addons, command and, but
// for mux, port and address); 0 when data does not hold all of it.
size_t requestLength(const uint8_t* p, size_t len, bool& mux) {
  if (len < 18) return 0;
  size_t at = 18 + size_t(p[17]);
  if (len < at + 1) return 0;
  mux = p[at] == uint8_t(vless::Command::mux);
  ++at;
  if (mux) return at;
  if (len < at + 3) return 0;
  const uint8_t type = p[at + 2];
  at += 3;
  if (type == 1) at += 4;
  else if (type == 3) at += 16;
  else if (type == 2 && len > at) at += 1 + size_t(p[at]);
  else return 0;
  return len >= at ? at : 0;
}

class VisionStream final : public Stream {
 public:
  VisionStream(std::unique_ptr<Stream> inner, DirectPort& port, const vision::UserId& user)
      : inner_(std::move(inner)), port_(port), writer_(user, filter_, vision::systemRandom()), reader_(user, filter_) {}

  int fd() const override { return inner_->fd(); }
  Io handshake() override { return inner_->handshake(); }

  IoResult write(const uint8_t* data, size_t len) override {
    if (pending_.empty()) {
      if (up_direct_) return port_.raw().write(data, len);
      vision::Bytes framed;
      size_t take = len;
      if (!header_sent_) {
        bool mux = false;
        const size_t header = requestLength(data, len, mux);
        if (!header) return {fail("Vision: заголовок запроса VLESS не целиком в первой записи")};
        framed.assign(data, data + header);
        if (header == len) {
          // Nothing came from the client yet: TCP sends the empty padding frame, UDP nothing.
          if (!mux) writer_.writeEmpty(framed);
        } else {
          writer_.write(vision::View(data + header, len - header), framed);
        }
        header_sent_ = true;
      } else if (!writer_.write(vision::View(data, len), framed)) {
        up_direct_ = true;  // the write after our Direct frame: the raw socket from here on
        return port_.raw().write(data, len);
      }
      pending_ = std::move(framed);
      accepted_ = take;
    }
    // Framed bytes are ours to deliver; a repeated offer after wantWrite only finishes them.
    while (!pending_.empty()) {
      const IoResult r = inner_->write(pending_.data(), pending_.size());
      if (r.status != Io::ok) return {r.status == Io::failed ? fail(inner_->error()) : r.status};
      pending_.erase(pending_.begin(), pending_.begin() + long(r.n));
    }
    return {Io::ok, accepted_};
  }

  IoResult read(uint8_t* buf, size_t cap) override {
    for (;;) {
      if (!out_.empty()) {
        const size_t n = std::min(cap, out_.size());
        std::copy(out_.begin(), out_.begin() + long(n), buf);
        out_.erase(out_.begin(), out_.begin() + long(n));
        return {Io::ok, n};
      }
      if (down_direct_) return port_.raw().read(buf, cap);
      const Io io = port_.readRecords([this](const uint8_t* p, size_t n) {
        // The response header goes to the caller as it came; the body is unframed.
        const size_t header = response_.done() ? 0 : response_.feed(p, n);
        out_.insert(out_.end(), p, p + header);
        if (header < n) reader_.read(vision::View(p + header, n - header), out_);
        return !reader_.direct();
      });
      if (reader_.failed()) return {fail("Vision: сервер нарушил формат кадров")};
      if (reader_.direct() && !down_direct_) {
        // What the socket brought after the record with the Direct frame is the inner stream.
        down_direct_ = true;
        const auto rest = port_.takeUnparsed();
        out_.insert(out_.end(), rest.begin(), rest.end());
      }
      if (out_.empty() && io != Io::ok) return {io == Io::failed ? fail(inner_->error()) : io};
    }
  }

  Io shutdownWrite() override {
    if (!pending_.empty()) return Io::wantWrite;
    return up_direct_ ? port_.raw().shutdownWrite() : inner_->shutdownWrite();
  }

  std::string error() const override { return error_.empty() ? inner_->error() : error_; }

 private:
  Io fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return Io::failed;
  }

  std::unique_ptr<Stream> inner_;
  DirectPort& port_;
  vision::Filter filter_;
  vision::Writer writer_;
  vision::Reader reader_;
  vless::ResponseReader response_;
  bool header_sent_ = false, up_direct_ = false, down_direct_ = false;
  vision::Bytes pending_, out_;
  size_t accepted_ = 0;
  std::string error_;
};

}  // namespace

quarlo::Result<std::unique_ptr<Stream>> visionStream(std::unique_ptr<Stream> secured, const std::array<uint8_t, 16>& user) {
  auto* port = dynamic_cast<DirectPort*>(secured.get());
  if (!port) return quarlo::Error("поток xtls-rprx-vision работает только поверх REALITY");
  return std::unique_ptr<Stream>(new VisionStream(std::move(secured), *port, user));
}

}  // namespace proxy
