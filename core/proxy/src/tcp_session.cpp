// One TCP connection of the adapter, relayed to its own stream through the outbound.
// Back-pressure both ways: client bytes are acknowledged to the client's window only once
// they fit the staging buffer, and the server's stream is read only while the stack has
// room to send to the client.
#include "tcp_session.h"

extern "C" {
#include "lwip/tcp.h"
}

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sniff.h"

namespace proxy {
namespace {

std::string endpointText(const ip_addr_t& ip, uint16_t port) {
  char buf[IPADDR_STRLEN_MAX];
  ipaddr_ntoa_r(&ip, buf, sizeof buf);
  std::string host = buf;
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return IP_IS_V6_VAL(ip) ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

platform::IpAddress toAddress(const ip_addr_t& ip) {
  platform::IpAddress a;
  if (IP_IS_V6_VAL(ip)) {
    a.family = 6;
    std::memcpy(a.bytes.data(), ip_2_ip6(&ip)->addr, 16);
  } else {
    a.family = 4;
    std::memcpy(a.bytes.data(), &ip_2_ip4(&ip)->addr, 4);
  }
  return a;
}

}  // namespace

// The stack answers for whatever address a packet was sent to, so the pcb's local end is the
// destination the client dialled and the remote end is the client itself. With both sniffers off,
// sniffDone_ starts true and stage() never looks at the bytes.
TcpSession::TcpSession(tcp_pcb* pcb, bool sniffHttp, bool sniffTls)
    : pcb_(pcb), sniffHttp_(sniffHttp), sniffTls_(sniffTls) {
  info.source = endpointText(pcb->remote_ip, pcb->remote_port);
  info.destination.addr = toAddress(pcb->local_ip);
  info.destination.port = pcb->local_port;
  sniffDone_ = !sniffHttp && !sniffTls;
}

// Resets a connection the session still holds. detach() comes first because tcp_abort() calls the
// error callback, which would otherwise run on an object being destroyed.
TcpSession::~TcpSession() {
  if (pcb_) {
    detach();
    tcp_abort(pcb_);
  }
  if (inbox_) pbuf_free(inbox_);
}

// lwIP keeps this as a bare pointer, so the session must stay at its address until detach() or
// onError() ends the link.
void TcpSession::attach() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpSession::onRecv);
  tcp_sent(pcb_, &TcpSession::onSent);
  tcp_err(pcb_, &TcpSession::onError);
  tcp_nagle_disable(pcb_);
}

void TcpSession::detach() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
}

// A null p is the client's FIN. Returning ERR_OK takes ownership of p, which is why it is kept or
// chained here; the receive window stays closed by that amount until stage() copies the bytes out.
err_t TcpSession::onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* s = static_cast<TcpSession*>(arg);
  if (!p) {
    s->clientFin_ = true;
  } else if (s->inbox_) {
    pbuf_cat(s->inbox_, p);
  } else {
    s->inbox_ = p;
  }
  s->relay->schedule(*s);
  return ERR_OK;
}

err_t TcpSession::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* s = static_cast<TcpSession*>(arg);
  s->relay->schedule(*s);
  return ERR_OK;
}

void TcpSession::onError(void* arg, err_t) {
  // The stack has already freed the pcb (the client reset, or the stack gave up on it).
  auto* s = static_cast<TcpSession*>(arg);
  // Clearing the pointer keeps pump(), fail() and the destructor away from freed memory; the next
  // pump() sees it and finishes the session.
  s->pcb_ = nullptr;
  s->relay->schedule(*s);
}

// Moves whatever can move in both directions, then registers the readiness that the stream still
// waits for. It may be called at any time: a dead session returns at once, and before the
// handshake is done nothing is staged, so the client is held to its receive window.
void TcpSession::pump() {
  if (dead) return;
  if (!pcb_) return relay->finish(*this);
  if (!handshaken()) return;
  uint32_t want = 0;
  // A false result means fail() has already dropped the pcb and finished the session, so nothing
  // below may touch either one.
  if (!moveUp(want) || !moveDown(want)) return;
  // Each direction needs its end both seen and passed on. The callbacks are removed before closing
  // because the pcb can live on in lwIP after this session is gone.
  if (clientFin_ && upShut_ && serverFin_ && downShut_) {
    detach();
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
    return relay->finish(*this);
  }
  relay->setInterest(*this, want);
}

// Moves client bytes from the pbuf chain into up, keeping the unsent part within kStageBytes. With
// room for 1000 bytes and 3000 waiting, 1000 are copied, the front of the chain is released and
// 2000 stay in inbox_. The 0xFFFF bound is there because lwIP takes 16-bit lengths.
void TcpSession::stage() {
  while (inbox_ && up.size() - upSent < kStageBytes) {
    size_t room = kStageBytes - (up.size() - upSent);
    size_t n = std::min<size_t>({room, inbox_->tot_len, 0xFFFF});
    size_t at = up.size();
    up.resize(at + n);
    pbuf_copy_partial(inbox_, up.data() + at, u16_t(n), 0);
    if (!sniffDone_) sniff(up.data() + at, n);
    if (n == inbox_->tot_len) {
      pbuf_free(inbox_);
      inbox_ = nullptr;
    } else {
      inbox_ = pbuf_free_header(inbox_, u16_t(n));
    }
    // The client may send as much again: its window opens by what left the stack's hands.
    tcp_recved(pcb_, u16_t(n));
  }
}

// Collects the first bytes and runs the sniffers over the whole prefix each time, so a name split
// across segments is still found. It only observes: the bytes go to the server regardless. With
// 4000 bytes held and 500 arriving, 96 are taken, which reaches kMaxSniff and ends the search.
void TcpSession::sniff(const uint8_t* data, size_t len) {
  size_t take = std::min(len, sniff::kMaxSniff - sniffed_.size());
  sniffed_.insert(sniffed_.end(), data, data + take);
  using Sniffer = sniff::Outcome (*)(const uint8_t*, size_t);
  const Sniffer sniffers[] = {sniffHttp_ ? &sniff::http : nullptr, sniffTls_ ? &sniff::tls : nullptr};
  bool undecided = false;
  for (Sniffer fn : sniffers) {
    if (!fn) continue;
    sniff::Outcome o = fn(sniffed_.data(), sniffed_.size());
    if (o.status == sniff::Status::found) {
      relay->noteSniffed(*this, o.name);
      sniffDone_ = true;
      break;
    }
    undecided = undecided || o.status == sniff::Status::needMore;
  }
  if (!undecided || sniffed_.size() >= sniff::kMaxSniff) sniffDone_ = true;
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  if (sniffDone_) std::vector<uint8_t>().swap(sniffed_);
}

bool TcpSession::moveUp(uint32_t& want) {
  for (;;) {
    stage();
    if (upSent == up.size()) {
      // Nothing from the client yet: the header goes alone, for a server that speaks first.
      Io io = stream->flushHeader();
      if (io != Io::ok) {
        if (!addWait(io, want)) return fail(stream->error()), false;
        return true;
      }
      break;
    }
    IoResult r = stream->write(up.data() + upSent, up.size() - upSent);
    if (r.status == Io::ok) {
      wroteUp(r.n);
      if (upSent == up.size()) {
        up.clear();
        upSent = 0;
      } else if (upSent >= kStageBytes / 2) {
        up.erase(up.begin(), up.begin() + long(upSent));
        upSent = 0;
      }
      continue;
    }
    if (!addWait(r.status, want)) return fail(stream->error()), false;
    return true;
  }
  if (clientFin_ && !inbox_ && !upShut_) {
    Io io = stream->shutdownWrite();
    if (io == Io::ok) upShut_ = true;
    else if (!addWait(io, want)) return fail(stream->error()), false;
  }
  return true;
}

// Hands leftover server bytes to the stack. False means some remain, and moveDown() must not read
// more until they are gone, or the order would break.
bool TcpSession::flushDown(bool& wrote) {
  while (downSent_ < down_.size()) {
    size_t n = std::min<size_t>({down_.size() - downSent_, tcp_sndbuf(pcb_), 0xFFFF});
    if (n == 0 || tcp_write(pcb_, down_.data() + downSent_, u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) return false;
    relay->bytesDown += n;
    downSent_ += n;
    wrote = true;
  }
  down_.clear();
  downSent_ = 0;
  return true;
}

bool TcpSession::moveDown(uint32_t& want) {
  bool wrote = false;
  while (!serverFin_ && flushDown(wrote)) {
    size_t space = tcp_sndbuf(pcb_);
    if (space == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;  // the sent callback resumes
    uint8_t* buf = relay->scratch();
    IoResult r = stream->read(buf, std::min(space, kReadChunk));
    if (r.status == Io::closed) {
      serverFin_ = true;
      break;
    }
    if (r.status != Io::ok) {
      if (!addWait(r.status, want)) return fail(stream->error()), false;
      break;
    }
    active = SteadyClock::now();
    const size_t len = r.n;
    if (tcp_write(pcb_, buf, u16_t(len), TCP_WRITE_FLAG_COPY) == ERR_OK) {
      relay->bytesDown += len;
      wrote = true;
    } else {
      down_.assign(buf, buf + len);
      downSent_ = 0;
      break;
    }
  }
  if (wrote) tcp_output(pcb_);
  if (serverFin_ && down_.empty() && !downShut_) {
    tcp_shutdown(pcb_, 0, 1);
    downShut_ = true;
  }
  return true;
}

void TcpSession::fail(const std::string& why) {
  if (!ready) relay->dialFailures++;
  relay->logLine(info.destination.text() + ": " + why);
  if (pcb_) {
    detach();
    tcp_abort(pcb_);  // the client sees a reset, not a clean end
    pcb_ = nullptr;
  }
  relay->finish(*this);
}

void TcpSession::expire(SteadyClock::time_point now) {
  if (dead) return;
  if (!ready && now - opened > kDialTimeout) return fail("сервер не ответил вовремя");
  if (now - active > kTcpIdle) return fail("соединение простаивает");
}

// Counts bytes held in either direction, including those lwIP has queued but the client has not
// acknowledged: a send buffer of 10000 with 4000 free adds 6000.
size_t TcpSession::buffered() const {
  size_t n = (up.size() - upSent) + (down_.size() - downSent_);
  if (inbox_) n += inbox_->tot_len;
  if (pcb_) n += TCP_SND_BUF - tcp_sndbuf(pcb_);
  return n;
}

}  // namespace proxy
