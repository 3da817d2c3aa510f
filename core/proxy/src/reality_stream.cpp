// REALITY over the TCP stream: our TLS client with the sealed session ID. A server that
// proves it knows the key gets the stream; a real site's certificate gets the spider's visit
// on this connection and the stream then fails; any other certificate fails the handshake.
#include <algorithm>
#include <utility>

#include "reality/client.h"
#include "reality/spider.h"
#include "stream.h"

namespace proxy {
namespace {

constexpr size_t kChunk = 16384;

class RealityStream final : public Stream, public DirectPort {
 public:
  RealityStream(std::unique_ptr<Stream> raw, tls13::ClientOptions options, std::string server_name)
      : raw_(std::move(raw)), client_(std::move(options)), server_name_(std::move(server_name)) {}

  int fd() const override { return raw_->fd(); }

  Io handshake() override {
    if (ready_) return Io::ok;
    if (!error_.empty()) return Io::failed;
    if (!connected_) {
      const Io io = raw_->handshake();
      if (io != Io::ok) return io == Io::failed ? fail(raw_->error()) : io;
      connected_ = true;
      if (!client_.start()) return fail(client_.error());
    }
    for (;;) {
      if (const Io io = flush(); io != Io::ok) return io;
      if (client_.state() == tls13::Client::State::open) {
        if (client_.verdict() == tls13::CertVerdict::authenticated) {
          ready_ = true;
          return Io::ok;
        }
        if (!visit()) return Io::failed;
      }
      if (client_.state() == tls13::Client::State::failed) return fail(client_.error());
      if (client_.state() == tls13::Client::State::peerClosed)
        return fail(spider_ ? kRealSite : "REALITY: сервер закрыл соединение");
      const Io io = pull();
      if (io != Io::ok) return io;
    }
  }

  IoResult read(uint8_t* buf, size_t cap) override {
    for (;;) {
      if (!data_.empty()) {
        const size_t n = std::min(cap, data_.size());
        std::copy(data_.begin(), data_.begin() + long(n), buf);
        data_.erase(data_.begin(), data_.begin() + long(n));
        return {Io::ok, n};
      }
      if (client_.state() == tls13::Client::State::peerClosed) return {Io::closed};
      if (client_.state() == tls13::Client::State::failed) return {fail(client_.error())};
      const Io io = pull();
      if (io != Io::ok) return {io};
      // A KeyUpdate answer may be waiting to go out.
      if (const Io f = flush(); f == Io::failed) return {f};
    }
  }

  IoResult write(const uint8_t* data, size_t len) override {
    // Bytes once sealed are ours to deliver: a repeated offer after wantWrite only finishes them.
    if (pending_.empty()) {
      accepted_ = std::min(len, kChunk);
      if (!client_.write(crypto::View(data, accepted_))) return {fail(client_.error().empty() ? "REALITY: запись после закрытия" : client_.error())};
      pending_ = client_.takeOutput();
    }
    const Io io = flush();
    if (io != Io::ok) return {io};
    return {Io::ok, accepted_};
  }

  Io shutdownWrite() override {
    client_.close();
    const Bytes out = client_.takeOutput();
    pending_.insert(pending_.end(), out.begin(), out.end());
    const Io io = flush();
    if (io != Io::ok) return io;
    return raw_->shutdownWrite();
  }

  std::string error() const override { return error_; }

  Io readRecords(const std::function<bool(const uint8_t*, size_t)>& record) override {
    if (!data_.empty()) {
      const Bytes d = std::exchange(data_, {});
      if (!record(d.data(), d.size())) stopped_ = true;
      return Io::ok;
    }
    if (stopped_) return Io::ok;
    for (;;) {
      if (client_.state() == tls13::Client::State::peerClosed) return Io::closed;
      if (client_.state() == tls13::Client::State::failed) return fail(client_.error());
      uint8_t buf[kChunk];
      const IoResult r = raw_->read(buf, sizeof buf);
      if (r.status == Io::closed) {
        client_.receiveEnd();
        return client_.state() == tls13::Client::State::failed ? fail(client_.error()) : Io::closed;
      }
      if (r.status != Io::ok) return r.status == Io::failed ? fail(raw_->error()) : r.status;
      bool any = false;
      const bool ok = client_.receive(crypto::View(buf, r.n), [&] {
        any = true;
        const Bytes d = client_.takeData();
        const bool go = record(d.data(), d.size());
        if (!go) stopped_ = true;
        return go;
      });
      if (!ok) return fail(client_.error());
      if (const Io f = flush(); f == Io::failed) return f;
      if (any || stopped_) return Io::ok;
    }
  }

  std::vector<uint8_t> takeUnparsed() override { return client_.takeUnparsed(); }
  Stream& raw() override { return *raw_; }

 private:
  using Bytes = crypto::Bytes;
  static constexpr const char* kRealSite = "REALITY: получен настоящий сертификат (возможна подмена или перенаправление)";

  Io fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return Io::failed;
  }

  // What the client has to send, then what is pending, to the raw stream.
  Io flush() {
    const Bytes out = client_.takeOutput();
    pending_.insert(pending_.end(), out.begin(), out.end());
    while (!pending_.empty()) {
      const IoResult r = raw_->write(pending_.data(), pending_.size());
      if (r.status != Io::ok) return r.status == Io::failed ? fail(raw_->error()) : r.status;
      pending_.erase(pending_.begin(), pending_.begin() + long(r.n));
    }
    return Io::ok;
  }

  // One read from the raw stream into the client; its data (or the spider's answer) queued.
  Io pull() {
    uint8_t buf[kChunk];
    const IoResult r = raw_->read(buf, sizeof buf);
    if (r.status == Io::closed) {
      client_.receiveEnd();
      if (client_.state() == tls13::Client::State::failed) return fail(client_.error());
      return spider_ ? fail(kRealSite) : Io::ok;
    }
    if (r.status != Io::ok) return r.status == Io::failed ? fail(raw_->error()) : r.status;
    if (!client_.receive(crypto::View(buf, r.n))) return fail(client_.error());
    const Bytes d = client_.takeData();
    if (spider_) {
      if (!d.empty()) spider_->receive(d);
      const Bytes out = spider_->takeOutput();
      if (!out.empty()) client_.write(out);
    } else {
      data_.insert(data_.end(), d.begin(), d.end());
    }
    return Io::ok;
  }

  // A real site: look at it as a browser would, on this connection, then give up on it.
  bool visit() {
    if (!spider_) {
      spider_ = std::make_unique<reality::Spider>(server_name_, "/", 0);
      if (!spider_->start()) return fail(kRealSite) == Io::ok;
      client_.write(spider_->takeOutput());
    }
    if (spider_->done()) return fail(kRealSite) == Io::ok;
    return true;
  }

  std::unique_ptr<Stream> raw_;
  tls13::Client client_;
  std::string server_name_;
  std::unique_ptr<reality::Spider> spider_;
  bool connected_ = false, ready_ = false, stopped_ = false;
  Bytes pending_, data_;
  size_t accepted_ = 0;
  std::string error_;
};

class RealityClient final : public StreamSecurity {
 public:
  RealityClient(RealitySecurity settings, reality::ClientSetup setup)
      : settings_(std::move(settings)), setup_(std::move(setup)) {}

  quarlo::Result<std::unique_ptr<Stream>> secure(std::unique_ptr<Stream> raw) const override {
    return std::unique_ptr<Stream>(
        new RealityStream(std::move(raw), reality::clientOptions(settings_, setup_), tls13::sniFor(settings_.serverName)));
  }

 private:
  RealitySecurity settings_;
  reality::ClientSetup setup_;
};

}  // namespace

quarlo::Result<std::unique_ptr<StreamSecurity>> realitySecurity(const RealitySecurity& settings, const std::string& roots_pem) {
  reality::ClientSetup setup;
  setup.roots_pem = roots_pem;
  return std::unique_ptr<StreamSecurity>(new RealityClient(settings, setup));
}

}  // namespace proxy
