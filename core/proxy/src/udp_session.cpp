#include "udp_session.h"

namespace proxy {
namespace {

std::string endpointText(const packet::Endpoint& e) {
  Destination d;
  d.addr = e.addr;
  d.port = e.port;
  return d.text();
}

// Reads a flow's stream this many times per turn, so one busy flow cannot hold the others up.
constexpr int kReadsPerTurn = 16;

}  // namespace

UdpSession::UdpSession(const packet::Endpoint& s, const packet::Endpoint& d) : src(s), dst(d) {
  info.source = endpointText(src);
  info.destination.addr = dst.addr;
  info.destination.port = dst.port;
  info.destination.udp = true;
}

UdpSession::~UdpSession() {
  if (relay) relay->removeFlow(src, dst);
}

void UdpSession::enqueue(const uint8_t* payload, size_t len) {
  if (dead) return;
  if (up.size() - upSent + 2 + len > kUdpQueueBytes) return;
  bool framed = false;
  if (xudp) {
    framed = opened_ ? xudp::appendKeep(up, info.destination, payload, len) : xudp::appendNew(up, info.destination, payload, len);
    opened_ = opened_ || framed;
  } else {
    framed = vless::appendDatagram(up, payload, len);
  }
  if (framed) relay->schedule(*this);
}

void UdpSession::pump() {
  if (dead) return;
  if (!handshaken()) return;
  uint32_t want = 0;
  if (!moveUp(want) || !moveDown(want)) return;
  relay->setInterest(*this, want);
}

bool UdpSession::moveUp(uint32_t& want) {
  if (upSent == up.size()) {
    // The header opens the flow even before its first datagram is framed.
    Io io = stream->flushHeader();
    if (io != Io::ok) {
      if (!addWait(io, want)) return fail(stream->error()), false;
      return true;
    }
  }
  while (upSent < up.size()) {
    IoResult r = stream->write(up.data() + upSent, up.size() - upSent);
    if (r.status == Io::ok) {
      wroteUp(r.n);
      continue;
    }
    if (!addWait(r.status, want)) return fail(stream->error()), false;
    break;
  }
  if (upSent == up.size()) {
    up.clear();
    upSent = 0;
  } else if (upSent >= kUdpQueueBytes / 2) {
    up.erase(up.begin(), up.begin() + long(upSent));
    upSent = 0;
  }
  return true;
}

bool UdpSession::moveDown(uint32_t& want) {
  uint8_t* buf = relay->scratch();
  // Datagrams are written as packets straight from the scratch buffer's far half.
  uint8_t* packetBuf = buf + kReadChunk;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    IoResult r = stream->read(buf, kReadChunk);
    if (r.status == Io::closed) return fail("сервер закрыл поток"), false;
    if (r.status != Io::ok) {
      if (!addWait(r.status, want)) return fail(stream->error()), false;
      return true;
    }
    active = SteadyClock::now();
    auto deliver = [&](const uint8_t* payload, size_t len) {
      size_t n = packet::buildUdp(packetBuf, kScratchBytes - kReadChunk, dst, src, payload, len, relay->nextIdent());
      if (n && relay->writePacket(packetBuf, n)) relay->bytesDown += len;
    };
    if (xudp) {
      // A reply naming another source still answers this flow's destination: one flow is one
      // source and one destination here.
      xudpReader_.feed(buf, r.n, [&](const Destination*, const uint8_t* p, size_t len) { deliver(p, len); });
      if (xudpReader_.ended()) return fail("сервер закрыл поток"), false;
    } else {
      reader_.feed(buf, r.n, deliver);
    }
  }
  relay->schedule(*this);  // more may be waiting; the next turn reads on
  return true;
}

void UdpSession::fail(const std::string& why) {
  if (!ready) relay->dialFailures++;
  relay->logLine(info.destination.text() + "/udp: " + why);
  relay->finish(*this);
}

void UdpSession::expire(SteadyClock::time_point now) {
  if (dead) return;
  if (!ready && now - opened > kDialTimeout) return fail("сервер не ответил вовремя");
  // A name lookup is one question and one answer; other flows may pause for longer.
  auto idle = dst.port == 53 ? kDnsIdle : kUdpIdle;
  if (now - active > idle) relay->finish(*this);
}

}  // namespace proxy
