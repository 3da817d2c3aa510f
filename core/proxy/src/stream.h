#pragma once
// A byte stream to the server and the two seams it is made through: the transport opens it,
// the stream security wraps it. Everything is non-blocking: a call that cannot go on says
// which readiness of fd() it waits for.
#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ip.h"
#include "proxy/config.h"
#include "quarlo/error.h"

namespace proxy {

class StreamTransport;

enum class Io { ok, wantRead, wantWrite, closed, failed };

struct IoResult {
  Io status = Io::ok;
  size_t n = 0;  // bytes moved when ok
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual int fd() const = 0;
  // Connects and runs the security handshake; ok once the stream carries data.
  virtual Io handshake() = 0;
  virtual IoResult read(uint8_t* buf, size_t cap) = 0;
  // After wantWrite the caller offers the same bytes again (more may follow them).
  virtual IoResult write(const uint8_t* data, size_t len) = 0;
  // Ends the sending direction; reading goes on.
  virtual Io shutdownWrite() = 0;
  // Why the last call failed.
  virtual std::string error() const = 0;

  // Streams that share a connection (SplitHTTP) are moved on by whoever reads it: wakeFd()
  // turns readable when another thread or stream did something this one waits for (-1: only
  // fd() matters), and its owner clears it before looking again.
  virtual int wakeFd() const { return -1; }
  virtual void clearWake() {}
  // Bytes the shared socket would not take yet: whoever waits on fd() waits for writable too,
  // or they may never leave.
  virtual bool pendingOutput() const { return false; }
};

// What a security layer offers the Vision flow, which hands each direction to the raw socket
// once the inner session allows: reading record by record up to where the peer switched, the
// socket bytes read but not parsed, and the stream under the security.
class DirectPort {
 public:
  virtual ~DirectPort() = default;
  // Like Stream::read, but each record's plaintext goes to `record`; after one for which it
  // returns false no further record is read (ok then; what followed is takeUnparsed()'s).
  virtual Io readRecords(const std::function<bool(const uint8_t* data, size_t len)>& record) = 0;
  virtual std::vector<uint8_t> takeUnparsed() = 0;
  virtual Stream& raw() = 0;
};

// The Vision flow over a secured stream that is a DirectPort (REALITY): the request header
// as it is, then frames; the response header as it is, then the unpadded body; each direction
// on the raw socket after its switch. user is the VLESS user's ID (the frames start with it).
quarlo::Result<std::unique_ptr<Stream>> visionStream(std::unique_ptr<Stream> secured, const std::array<uint8_t, 16>& user);

// SplitHTTP's streams on HTTP/2 connections shared as mux says; dial makes a secured
// connection (not yet connected) whenever the pool needs another.
using SecuredDial = std::function<quarlo::Result<std::unique_ptr<Stream>>()>;
std::unique_ptr<StreamTransport> splitHttpTransport(SecuredDial dial, const std::string& host, const std::string& path,
                                                    const SplitHttpMux& mux);
// The request path as the server matches it: a leading and a trailing slash, the query kept.
std::string splitHttpPath(const std::string& path);

// Wraps a stream that is being connected in a security layer: none, TLS, and next REALITY,
// whose handshake needs the raw stream under it in the same way.
class StreamSecurity {
 public:
  virtual ~StreamSecurity() = default;
  virtual quarlo::Result<std::unique_ptr<Stream>> secure(std::unique_ptr<Stream> raw) const = 0;
};

// Opens one stream to the server per proxied connection: a TCP connection of its own, or
// SplitHTTP's HTTP/2 request on a shared secured connection. Safe from any thread.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  virtual quarlo::Result<std::unique_ptr<Stream>> open() const = 0;
  // Looks after what it keeps between streams (the shared connections' health); the relay
  // calls it about once a second, so no connection needs a timer of its own.
  virtual void tick() const {}
};

inline constexpr const char* kVisionFlow = "xtls-rprx-vision";

quarlo::Result<std::unique_ptr<StreamSecurity>> makeSecurity(const Security& settings);
quarlo::Result<std::unique_ptr<StreamTransport>> makeTransport(const Outbound& outbound);

// A TCP connection being made to addr:port, marked with mark when it is not 0.
quarlo::Result<std::unique_ptr<Stream>> openTcp(const platform::IpAddress& addr, uint16_t port, uint32_t mark);
std::unique_ptr<StreamSecurity> plainSecurity();
quarlo::Result<std::unique_ptr<StreamSecurity>> tlsSecurity(const TlsSecurity& settings);
// REALITY with our TLS client; a real site's certificate must chain to roots_pem (the system's
// roots when empty) for the spider to visit it.
quarlo::Result<std::unique_ptr<StreamSecurity>> realitySecurity(const RealitySecurity& settings,
                                                                const std::string& roots_pem = "");

}  // namespace proxy
