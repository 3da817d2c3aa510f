#include "relay.h"

#include <algorithm>

#include "tcp_session.h"
#include "udp_session.h"

namespace proxy {
namespace {

constexpr int kPacketsPerTurn = 256;  // adapter reads before the connections get their turn
constexpr auto kHousekeeping = std::chrono::seconds(1);

}  // namespace

// The order of the pair counts, so the two directions between the same endpoints are different
// keys.
size_t Relay::FlowKeyHash::operator()(const std::pair<packet::Endpoint, packet::Endpoint>& k) const {
  size_t h = 1469598103934665603ull;
  auto mix = [&](const packet::Endpoint& e) {
    for (uint8_t b : e.addr.bytes) h = (h ^ b) * 1099511628211ull;
    h = (h ^ e.port) * 1099511628211ull;
  };
  mix(k.first);
  mix(k.second);
  return h;
}

quarlo::Result<std::unique_ptr<Relay>> Relay::start(RelaySettings settings, std::shared_ptr<const OutboundPlan> plan,
                                                    std::unique_ptr<Adapter> adapter) {
  // An early return below destroys this half-built relay, so the destructor has to cope with a
  // missing poller, stack or thread.
  std::unique_ptr<Relay> r(new Relay(std::move(settings), std::move(plan), std::move(adapter)));
  auto poller = createPoller();
  if (!poller.ok()) return poller.error;
  r->poller_ = std::move(poller.value);
  if (auto err = r->poller_->watch(r->adapter_->fd(), kReadable, kAdapterKey)) return err;
  // The callbacks and the thread keep this raw pointer. It stays right when the unique_ptr is
  // handed to the caller, since the object itself does not move.
  Relay* self = r.get();
  auto stack = Stack::open(
      r->settings_.mtu, [self](const uint8_t* p, size_t n) { self->writePacket(p, n); },
      [self](tcp_pcb* pcb) { return self->onAccept(pcb); });
  if (!stack.ok()) return stack.error;
  r->stack_ = std::move(stack.value);
  // Started last, when all that run uses is in place. An exception leaving the thread function
  // would end the whole process, so it is caught and logged here.
  r->thread_ = std::thread([self] {
    try {
      self->run();
    } catch (const std::exception& e) {
      self->logLine(std::string("ядро остановлено: ") + e.what());
    } catch (...) {
      self->logLine("ядро остановлено");
    }
  });
  return r;
}

Relay::Relay(RelaySettings settings, std::shared_ptr<const OutboundPlan> plan, std::unique_ptr<Adapter> adapter)
    : settings_(std::move(settings)), plan_(std::move(plan)), adapter_(std::move(adapter)),
      scratch_(new uint8_t[kScratchBytes]), packet_(new uint8_t[kMaxPacket]) {}

Relay::~Relay() {
  // Set before the wake, so that a loop coming out of its wait sees it. Nothing of the sessions is
  // touched until the join returns.
  stopping_ = true;
  if (poller_) poller_->wake();
  if (thread_.joinable()) thread_.join();
  // The thread has ended: the stack is this thread's alone now.
  closeAll();
  // After the sessions, because the TCP ones are built on connections of this stack.
  stack_.reset();
}

void Relay::closeAll() {
  pending_.clear();
  dead_.clear();
  for (auto& [id, s] : sessions_) unwatch(*s);
  sessions_.clear();
  flows_.clear();
  std::lock_guard lock(infoMu_);
  infos_.clear();
  tcpActive_ = 0;
  udpActive_ = 0;
  buffered_ = 0;
}

void Relay::run() {
  Poller::Event events[64];
  nextHousekeeping_ = SteadyClock::now() + kHousekeeping;
  while (!stopping_) {
    auto now = SteadyClock::now();
    long untilHousekeeping =
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(nextHousekeeping_ - now).count());
    int timeout = int(std::min<long>(untilHousekeeping, stack_->nextTimer()));
    if (!pending_.empty()) timeout = 0;
    adapter_->flush();
    int n = poller_->wait(events, 64, timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].key == kAdapterKey) readAdapter();
      else onEvent(events[i].key, events[i].ready);
    }
    stack_->runTimers();
    pumpQueued();
    now = SteadyClock::now();
    if (now >= nextHousekeeping_) {
      housekeep(now);
      nextHousekeeping_ = now + kHousekeeping;
    }
    reap();
  }
}

void Relay::readAdapter() {
  for (int i = 0; i < kPacketsPerTurn; ++i) {
    uint8_t* buf = packet_.get();
    long n = adapter_->read(buf, kMaxPacket);
    if (n <= 0) {
      if (n < 0) logLine("адаптер закрыт");
      return;
    }
    // p points into packet_, which the next read overwrites.
    packet::Parsed p = packet::parse(buf, size_t(n));
    if (p.kind == packet::Kind::tcp) stack_->input(buf, size_t(n), p);
    else if (p.kind == packet::Kind::udp) onUdp(p);
  }
  // More may be waiting; the adapter stays readable, so the next round comes back to it
  // after the connections had their turn.
}

bool Relay::open(Session& s, const Destination& dest, vless::Command cmd) {
  auto stream = openVless(*plan_, cmd, dest);
  if (!stream.ok()) {
    logLine(dest.text() + ": " + stream.error.text);
    return false;
  }
  s.id = nextId_++;
  s.relay = this;
  s.stream = std::move(stream.value);
  s.opened = s.active = SteadyClock::now();
  s.interest = kWritable;
  return watch(s);
}

bool Relay::watch(Session& s) {
  const int fd = s.stream->fd();
  Watch& w = watches_[fd];
  if (w.sessions.empty()) {
    if (poller_->watch(fd, s.interest, kSocketKey | uint64_t(fd))) {
      watches_.erase(fd);
      return false;
    }
    w.registered = s.interest;
  }
  w.sessions[s.id] = s.interest;
  rearm(fd, w);
  if (const int wake = s.stream->wakeFd(); wake >= 0) {
    if (poller_->watch(wake, kReadable, kWakeKey | uint64_t(wake))) {
      unwatch(s);
      return false;
    }
    wakes_[wake] = s.id;
  }
  return true;
}

void Relay::unwatch(Session& s) {
  if (!s.stream) return;
  if (const int wake = s.stream->wakeFd(); wake >= 0 && wakes_.erase(wake)) poller_->forget(wake);
  const int fd = s.stream->fd();
  auto it = watches_.find(fd);
  if (it == watches_.end() || !it->second.sessions.erase(s.id)) return;
  if (it->second.sessions.empty()) {
    poller_->forget(fd);
    watches_.erase(it);
    return;
  }
  rearm(fd, it->second);
}

void Relay::rearm(int fd, Watch& w) {
  uint32_t all = 0;
  for (const auto& [id, interest] : w.sessions) all |= interest;
  if (all == w.registered) return;
  w.registered = all;
  poller_->change(fd, all, kSocketKey | uint64_t(fd));
}

void Relay::onEvent(uint64_t key, uint32_t ready) {
  const int fd = int(key & ~(3ull << 62));
  if ((key & (3ull << 62)) == kWakeKey) {
    auto it = wakes_.find(fd);
    if (it == wakes_.end()) return;
    auto s = sessions_.find(it->second);
    if (s == sessions_.end()) return;
    s->second->stream->clearWake();
    schedule(*s->second);
    return;
  }
  // Every session on the socket that waits for what came; what one of them reads for another
  // wakes that one through its own descriptor.
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  for (const auto& [id, interest] : it->second.sessions) {
    if (!(interest & ready)) continue;
    auto s = sessions_.find(id);
    if (s != sessions_.end()) schedule(*s->second);
  }
}

bool Relay::onAccept(tcp_pcb* pcb) {
  // Checked before anything is allocated or dialed.
  if (tcpCount_ >= kMaxTcpSessions) return false;
  auto s = std::make_unique<TcpSession>(pcb, settings_.sniff && settings_.sniffHttp, settings_.sniff && settings_.sniffTls);
  if (!open(*s, s->info.destination, vless::Command::tcp)) {
    dialFailures++;
    s->disown();  // the stack resets the connection itself
    return false;
  }
  s->attach();
  tcpCount_++;
  tcpActive_++;
  tcpOpened++;
  {
    std::lock_guard lock(infoMu_);
    infos_[s->id] = s->info;
  }
  Session* raw = s.get();
  sessions_[raw->id] = std::move(s);
  schedule(*raw);
  return true;
}

void Relay::onUdp(const packet::Parsed& p) {
  if (p.payloadLen == 0) return;
  auto key = std::make_pair(p.src, p.dst);
  auto it = flows_.find(key);
  if (it != flows_.end() && it->second->dead) {
    flows_.erase(it);  // ended this round; a new flow takes its place
    it = flows_.end();
  }
  UdpSession* flow;
  if (it != flows_.end()) {
    flow = static_cast<UdpSession*>(it->second);
  } else {
    if (flows_.size() >= kMaxUdpFlows) {
      // The flow quiet the longest makes room for the new one.
      auto oldest = std::min_element(flows_.begin(), flows_.end(),
                                     [](const auto& a, const auto& b) { return a.second->active < b.second->active; });
      finish(*oldest->second);
      flows_.erase(oldest);
    }
    auto s = std::make_unique<UdpSession>(p.src, p.dst);
    // Under the Vision flow UDP goes as XUDP, and UDP to port 443 (QUIC) not at all; without a
    // flow it goes as XUDP too (full cone), but length-framed to ports 53 and 443.
    const bool vision = plan_->flow == kVisionFlow;
    if (vision && p.dst.port == 443) return;
    s->xudp = vision || (p.dst.port != 53 && p.dst.port != 443);
    if (!open(*s, s->info.destination, s->xudp ? vless::Command::mux : vless::Command::udp)) {
      dialFailures++;
      s->relay = nullptr;  // never registered as a flow
      return;
    }
    flow = s.get();
    flows_[key] = flow;
    udpActive_++;
    {
      std::lock_guard lock(infoMu_);
      infos_[s->id] = s->info;
    }
    sessions_[s->id] = std::move(s);
  }
  flow->enqueue(p.payload, p.payloadLen);
}

void Relay::removeFlow(const packet::Endpoint& src, const packet::Endpoint& dst) {
  auto it = flows_.find({src, dst});
  // The key may already belong to a newer flow that onUdp put in place of the dead one, so a live
  // entry is left alone.
  if (it != flows_.end() && it->second->dead) flows_.erase(it);
}

void Relay::schedule(Session& s) {
  // The flag keeps a session in pending_ at most once, however many events arrive for it.
  if (s.queued || s.dead) return;
  s.queued = true;
  pending_.push_back(&s);
}

void Relay::setInterest(Session& s, uint32_t interest) {
  if (!s.stream) return;
  // Frames the shared socket did not take leave when it is writable, whoever waits on it.
  if (s.stream->pendingOutput()) interest |= kWritable;
  if (s.interest == interest) return;
  s.interest = interest;
  const int fd = s.stream->fd();
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second.sessions[s.id] = interest;
  rearm(fd, it->second);
}

void Relay::finish(Session& s) {
  // A second entry in dead_ would make reap use a session it had already destroyed.
  if (s.dead) return;
  s.dead = true;
  dead_.push_back(&s);
}

void Relay::pumpQueued() {
  std::vector<Session*> round;
  // Swapped out because pump may schedule sessions again. Those land in the fresh pending_ and
  // wait for the next round, so a busy session cannot hold the loop here.
  round.swap(pending_);
  for (Session* s : round) {
    // Cleared before pump, or the session could not queue itself again.
    s->queued = false;
    s->pump();
  }
}

void Relay::housekeep(SteadyClock::time_point now) {
  // The transport's shared connections are checked on this beat too, data moving or not.
  if (plan_->transport) plan_->transport->tick();
  size_t held = 0;
  for (auto& [id, s] : sessions_) {
    s->expire(now);
    held += s->buffered();
  }
  buffered_ = held;
}

void Relay::reap() {
  if (dead_.empty()) return;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [](Session* s) { return s->dead; }), pending_.end());
  std::vector<Session*> dead;
  dead.swap(dead_);
  for (Session* s : dead) {
    unwatch(*s);
    if (dynamic_cast<TcpSession*>(s)) {
      tcpCount_--;
      tcpActive_--;
    } else {
      udpActive_--;
    }
    {
      std::lock_guard lock(infoMu_);
      infos_.erase(s->id);
    }
    sessions_.erase(s->id);
  }
}

bool Relay::writePacket(const uint8_t* packet, size_t len) { return adapter_->write(packet, len); }

// The name goes to the session and to its copy in infos_; only the copy is shared, so only it
// needs the lock.
void Relay::noteSniffed(Session& s, const std::string& name) {
  s.info.sniffed = name;
  std::lock_guard lock(infoMu_);
  auto it = infos_.find(s.id);
  if (it != infos_.end()) it->second.sniffed = name;
}

void Relay::logLine(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

// Each counter is read by itself, so the set may mix moments. buffered_ is as old as the last
// housekeeping.
Counters Relay::counters() const {
  Counters c;
  c.tcpOpened = tcpOpened;
  c.tcpActive = tcpActive_;
  c.udpActive = udpActive_;
  c.dialFailures = dialFailures;
  c.bytesUp = bytesUp;
  c.bytesDown = bytesDown;
  c.buffered = buffered_;
  return c;
}

std::vector<ConnectionInfo> Relay::connections() const {
  std::lock_guard lock(infoMu_);
  std::vector<ConnectionInfo> out;
  out.reserve(infos_.size());
  for (const auto& [id, info] : infos_) out.push_back(info);
  return out;
}

bool Session::handshaken() {
  if (ready) return true;
  Io io = stream->handshake();
  if (io == Io::ok) return ready = true;
  uint32_t want = 0;
  // A stream that merely waits changes the poller's interest, and the next event brings pump back
  // here. Any other result ends the session through fail.
  if (addWait(io, want)) relay->setInterest(*this, want);
  else fail(io == Io::closed ? "сервер закрыл поток" : stream->error());
  return false;
}

void Session::wroteUp(size_t n) {
  relay->bytesUp += n;
  upSent += n;
  active = SteadyClock::now();
}

}  // namespace proxy
