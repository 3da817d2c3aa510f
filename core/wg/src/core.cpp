// The engine's configuration side: set and get, bringing the bind up and down, the session
// index and the timer tick. The packet paths are in send.cpp and receive.cpp.
#include "core.h"
#include "thread_name.h"

#include <cerrno>
#include <chrono>
#include <vector>

namespace wg {
namespace {

class SystemClock : public Clock {
 public:
  int64_t monotonicNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t wallNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};


// Reads the whole key with no early exit, so the time taken does not depend on its contents.
bool isZero(const crypto::Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

// Wipe the keys a parsed "set" carried once it is applied or refused.
struct PlanSecrets {
  SetPlan& plan;
  ~PlanSecrets() {
    if (plan.privateKey) crypto::wipe(plan.privateKey->data(), plan.privateKey->size());
    for (auto& pp : plan.peers)
      if (pp.psk) crypto::wipe(pp.psk->data(), pp.psk->size());
  }
};

// Wipe the keys a "get" copied out once the text is rendered.
struct SnapshotSecrets {
  DeviceSnapshot& snapshot;
  ~SnapshotSecrets() {
    if (snapshot.privateKey) crypto::wipe(snapshot.privateKey->data(), snapshot.privateKey->size());
    for (auto& p : snapshot.peers) crypto::wipe(p.psk.data(), p.psk.size());
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() { return std::make_shared<SystemClock>(); }

// The pipeline gets room for both pools' batches together: 2 per direction makes 4. Its callbacks
// use this object, and its workers are not started until up().
Core::Core(PacketAdapter& adapter, BindFactory bindFactory, Logger log, CoreOptions opt)
    : adapter_(adapter),
      bindFactory_(std::move(bindFactory)),
      log_(std::move(log)),
      opt_(opt),
      clock_(opt.clock ? opt.clock : systemClock()),
      txPool_(opt.batchesPerDirection),
      rxPool_(opt.batchesPerDirection),
      pipeline_({[this](Batch& b) { seal(b); }, [this](Batch* b) { deliverOutbound(b); }},
                {[this](Batch& b) { open(b); }, [this](Batch* b) { deliverInbound(b); }},
                2 * opt.batchesPerDirection),
      hsRing_(new std::byte[sizeof(HandshakeMessage) * kHandshakeQueue]) {
  index_.reserve(1024);
}

// The threads use this object and must be joined before its members go.
Core::~Core() { down(); }

// Reserves a random index for the peer and draws again when it is taken. Zero is skipped because
// unregisterIndex() reads it as "no index".
uint32_t Core::registerIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp) {
  for (;;) {
    // Drawn outside the lock: the data path takes it for every batch it receives.
    uint32_t idx = crypto::randomU32();
    if (idx == 0) continue;
    std::lock_guard lk(idxMu_);
    if (index_.emplace(idx, IndexEntry{p, kp}).second) return idx;
  }
}

void Core::setIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lk(idxMu_);
  index_[index] = IndexEntry{p, kp};
}

void Core::unregisterIndex(uint32_t index) {
  if (!index) return;
  std::lock_guard lk(idxMu_);
  index_.erase(index);
}

// Takes the index out first, while the slot still knows it. Whoever else holds the keypair keeps
// it alive.
void Core::dropKeypair(std::shared_ptr<Keypair>& slot) {
  if (!slot) return;
  unregisterIndex(slot->localIndex);
  slot.reset();
}

void Core::clearHandshake(Peer& p) {
  // In other states the index stays registered and only the handshake state is cleared.
  if (p.handshake.state == HandshakeState::InitiationCreated) unregisterIndex(p.handshake.localIndex);
  p.handshake.clear();
}

void Core::zeroKeys(Peer& p) {
  dropKeypair(p.previous);
  dropKeypair(p.current);
  dropKeypair(p.next);
  clearHandshake(p);
}

// Reads the identity, so set() calls it with the configuration locked. Without an identity, or
// when the computation fails, the old secret is wiped rather than kept.
void Core::refreshStaticSecret(Peer& p) {
  p.staticSecretValid = cfg_.identity && staticSecret(p.staticSecret, *cfg_.identity, p.publicKey);
  if (!p.staticSecretValid) crypto::wipe(p.staticSecret.data(), p.staticSecret.size());
}

// Needs cfgMu_ held exclusively. The peer's own lock is released before the erase, since the map
// may hold the last reference and the mutex lives inside the peer.
void Core::removePeerLocked(const std::shared_ptr<Peer>& p) {
  {
    std::lock_guard lk(p->mu);
    // Tells those who copied the pointer earlier, such as tick(), to leave this peer alone.
    p->removed = true;
    zeroKeys(*p);
    releaseStaged(*p);
    p->timers.stop();
  }
  cfg_.allowedIps.removePeer(p.get());
  cfg_.peers.erase(p->publicKey);
}

quarlo::Error Core::set(std::string_view text) {
  auto parsed = parseSet(text);
  if (!parsed.ok()) return parsed.error;
  SetPlan& plan = parsed.value;
  PlanSecrets wipeWhenDone{plan};

  // One set at a time, so two of them cannot both merge onto the same old settings.
  std::lock_guard setLock(setMu_);
  Obfuscation obf;
  uint16_t port;
  uint32_t mark;
  {
    std::shared_lock lk(cfgMu_);
    // The text may change just some of the values, so the merged result is what gets validated.
    obf = mergeObfuscation(cfg_.obfuscation, plan);
    port = cfg_.listenPort;
    mark = cfg_.fwmark;
  }
  if (std::string why = obf.validate(); !why.empty()) return quarlo::Error(why, EINVAL);

  // Sockets first: the only step that can fail for reasons outside the text. Until it has
  // worked nothing is changed, and it runs with no configuration lock held.
  uint16_t newPort = plan.listenPort.value_or(port);
  uint32_t newMark = plan.fwmark.value_or(mark);
  std::shared_ptr<Bind> replacement;
  // While down the values are merely stored; up() opens the bind with them.
  if (up_) {
    if (newPort != port) {
      std::shared_ptr<Bind> b(bindFactory_());
      auto bound = b->open(newPort, newMark, rxPool_, [this](Batch* batch) { onDatagrams(batch); });
      if (!bound.ok()) return bound.error.wrap("listen_port " + std::to_string(newPort) + ": ");
      // The bind reports the port it really got, which can differ from the one asked for when that
      // was 0.
      newPort = bound.value;
      replacement = b;
    } else if (newMark != mark) {
      std::shared_ptr<Bind> b;
      {
        std::lock_guard lk(bindMu_);
        b = bind_;
      }
      if (b) {
        if (auto e = b->setMark(newMark)) return e.wrap("fwmark: ");
      }
    }
  }

  std::vector<std::shared_ptr<Peer>> kick;
  {
    std::unique_lock lk(cfgMu_);
    cfg_.obfuscation = obf;
    cfg_.listenPort = newPort;
    cfg_.fwmark = newMark;
    // Setting the same key again is no change, so running sessions survive it.
    bool sameKey = plan.privateKey && cfg_.identity && crypto::equal(plan.privateKey->data(), cfg_.identity->priv.data(), 32);
    if (plan.privateKey && !sameKey) {
      // An all-zero key removes the identity.
      if (isZero(*plan.privateKey)) {
        cfg_.identity.reset();
      } else {
        cfg_.identity = makeIdentity(*plan.privateKey);
        checker_.setIdentity(cfg_.identity->mac1Key, cfg_.identity->cookieKey);
        // A peer with our own public key could only ever talk to itself.
        auto self = cfg_.peers.find(cfg_.identity->pub);
        if (self != cfg_.peers.end()) removePeerLocked(self->second);
      }
      // Sessions made with the old key end now rather than at their 180 s: none of them may
      // send again, and a new handshake may start at once.
      for (auto& [key, p] : cfg_.peers) {
        std::lock_guard plk(p->mu);
        clearHandshake(*p);
        for (auto* kp : {&p->current, &p->next})
          if (*kp) (*kp)->sendCounter.store(kRejectAfterMessages, std::memory_order_relaxed);
        // Far in the past, yet halved so that subtracting it from the current time does not
        // overflow.
        p->lastInitiationSent = INT64_MIN / 2;
        // Must follow the identity change above, as the secret is derived from the new private
        // key.
        refreshStaticSecret(*p);
      }
    }
    // Runs before the listed peers are handled, so a peer named in the same text is built anew,
    // without its old session.
    if (plan.replacePeers) {
      while (!cfg_.peers.empty()) removePeerLocked(cfg_.peers.begin()->second);
    }
    for (const PeerPlan& pp : plan.peers) {
      // Looked up afresh for each entry, because earlier ones may have added or removed peers. A
      // peer listed twice gets both entries applied in order.
      auto it = cfg_.peers.find(pp.publicKey);
      if (pp.remove) {
        if (it != cfg_.peers.end()) removePeerLocked(it->second);
        continue;
      }
      if (it == cfg_.peers.end()) {
        if (pp.updateOnly) continue;
        // Compared with the identity as just updated; an entry for our own key is skipped without
        // an error.
        if (cfg_.identity && pp.publicKey == cfg_.identity->pub) continue;
        auto p = std::make_shared<Peer>();
        p->publicKey = pp.publicKey;
        p->mac1Key = mac1KeyFor(pp.publicKey);
        p->cookieKey = cookieKeyFor(pp.publicKey);
        p->cookies.setRemote(p->mac1Key, p->cookieKey);
        refreshStaticSecret(*p);
        // Added once its keys are filled in, so the map never holds a half-made peer.
        it = cfg_.peers.emplace(pp.publicKey, p).first;
      }
      const auto& p = it->second;
      {
        std::lock_guard plk(p->mu);
        // Settings the text leaves out keep their value.
        if (pp.psk) p->psk = *pp.psk;
        if (pp.endpoint) p->endpoint = *pp.endpoint;
        if (pp.persistentKeepalive) {
          p->persistentKeepalive = *pp.persistentKeepalive;
          // Seconds to nanoseconds: 25 becomes 25,000,000,000.
          p->timers.setPersistentKeepalive(int64_t(*pp.persistentKeepalive) * kSecond);
          // Only noted here, as sending happens after the configuration lock is released. Zero
          // turns the interval off and sends nothing.
          if (*pp.persistentKeepalive) kick.push_back(p);
        }
      }
      // The old prefixes go before the new ones come in; an insert also takes a prefix away from
      // another peer that had it.
      if (pp.replaceAllowedIps) cfg_.allowedIps.removePeer(p.get());
      for (const Prefix& pr : pp.allowedIps) cfg_.allowedIps.insert(pr, p);
    }
  }

  // The new bind is already open, so the swap leaves no gap. The old one is closed outside
  // bindMu_, so a slow close does not block others who need the pointer.
  if (replacement) {
    std::shared_ptr<Bind> old;
    {
      std::lock_guard lk(bindMu_);
      old = bind_;
      bind_ = replacement;
    }
    if (old) old->close();
  }
  // A keepalive interval that was just set starts the session now rather than a period later.
  if (up_)
    for (auto& p : kick) sendKeepalive(p);
  return {};
}

std::string Core::get() {
  DeviceSnapshot s;
  // Declared after the snapshot and so destroyed before it, once the returned text has been
  // rendered.
  SnapshotSecrets wipeWhenDone{s};
  std::shared_lock lk(cfgMu_);
  if (cfg_.identity) s.privateKey = cfg_.identity->priv;
  s.listenPort = cfg_.listenPort;
  s.fwmark = cfg_.fwmark;
  s.obfuscation = cfg_.obfuscation;
  for (const auto& [key, p] : cfg_.peers) {
    PeerSnapshot ps;
    ps.publicKey = p->publicKey;
    {
      std::lock_guard plk(p->mu);
      ps.psk = p->psk;
      ps.endpoint = p->endpoint;
      ps.persistentKeepalive = p->persistentKeepalive;
      // 1,700,000,000,250,000,000 ns splits into 1,700,000,000 s and 250,000,000 ns.
      ps.lastHandshakeSec = p->lastHandshakeWallNs / kSecond;
      ps.lastHandshakeNsec = p->lastHandshakeWallNs % kSecond;
    }
    ps.rxBytes = p->rxBytes;
    ps.txBytes = p->txBytes;
    ps.allowedIps = cfg_.allowedIps.prefixesOf(p.get());
    s.peers.push_back(std::move(ps));
  }
  return renderGet(s);
}

quarlo::Error Core::up() {
  if (up_) return {};
  uint16_t port;
  uint32_t mark;
  {
    std::shared_lock lk(cfgMu_);
    port = cfg_.listenPort;
    mark = cfg_.fwmark;
  }
  // down() closed the pools. They and the pipeline must be ready before open(), because datagrams
  // may arrive as soon as it returns or earlier.
  txPool_.reopen();
  rxPool_.reopen();
  pipeline_.start(opt_.cryptoWorkers);
  std::shared_ptr<Bind> b(bindFactory_());
  auto bound = b->open(port, mark, rxPool_, [this](Batch* batch) { onDatagrams(batch); });
  if (!bound.ok()) {
    pipeline_.stop();
    return bound.error;
  }
  {
    std::unique_lock lk(cfgMu_);
    // Keeps the port really bound, so get() reports it and a later set() compares against it.
    cfg_.listenPort = bound.value;
  }
  {
    std::lock_guard lk(bindMu_);
    bind_ = b;
  }
  up_ = true;
  if (opt_.handshakes == HandshakeMode::Thread) {
    {
      std::lock_guard lk(hsMu_);
      // Still true from an earlier down(); the new thread would see it as a request to stop.
      hsStop_ = false;
    }
    hsThread_ = std::thread([this] {
      nameThisThread("wg-handshake");
      handshakeLoop();
    });
  }
  if (opt_.timerThread) {
    {
      std::lock_guard lk(timerMu_);
      timerStop_ = false;
    }
    timer_ = std::thread([this] {
      nameThisThread("wg-timer");
      timerLoop();
    });
  }
  // Collected under the locks and sent after they are released.
  std::vector<std::shared_ptr<Peer>> kick;
  {
    std::shared_lock lk(cfgMu_);
    for (auto& [key, p] : cfg_.peers) {
      std::lock_guard plk(p->mu);
      if (p->persistentKeepalive) kick.push_back(p);
    }
  }
  for (auto& p : kick) sendKeepalive(p);
  return {};
}

void Core::closePools() {
  txPool_.close();
  rxPool_.close();
}

// The order matters: the timer stops first because it requests handshakes, then the handshake
// thread, then the readers, and last the pipeline. The joinable() checks let it run again, or
// without a prior up().
void Core::down() {
  if (timer_.joinable()) {
    {
      std::lock_guard lk(timerMu_);
      timerStop_ = true;
    }
    timerCv_.notify_all();
    timer_.join();
  }
  if (hsThread_.joinable()) {
    {
      std::lock_guard lk(hsMu_);
      hsStop_ = true;
    }
    hsCv_.notify_all();
    hsThread_.join();
  }
  up_ = false;
  // A reader waiting for a free batch gets nullptr and can leave, even though no batch came back.
  closePools();
  std::shared_ptr<Bind> b;
  {
    std::lock_guard lk(bindMu_);
    // Copied, not taken: bind_ stays set until the pipeline has drained, so the last packets can
    // still go out.
    b = bind_;
  }
  // Readers first, then what they queued is worked off (and sent while the bind still is).
  if (b) b->close();
  pipeline_.stop();
  {
    std::lock_guard lk(bindMu_);
    bind_.reset();
  }
  {
    std::lock_guard lk(hsMu_);
    hsSize_ = 0;
    // A flag left set would outlive the emptied queue, so it is cleared along with it.
    for (auto& p : hsWanted_) p->initiationWanted.store(false);
    hsWanted_.clear();
  }
  // Waiting packets are let go, but keys and sessions stay with the peers.
  std::unique_lock lk(cfgMu_);
  for (auto& [key, p] : cfg_.peers) {
    std::lock_guard plk(p->mu);
    releaseStaged(*p);
  }
}

void Core::timerLoop() {
  // A short fixed period keeps the loop simple and lets an injected clock's jumps take
  // effect promptly; the protocol's shortest timer is seconds long.
  std::unique_lock lk(timerMu_);
  while (!timerStop_) {
    timerCv_.wait_for(lk, std::chrono::milliseconds(50));
    if (timerStop_) break;
    // Released during the tick, so down() can set the stop flag meanwhile; it is checked again
    // after relocking.
    lk.unlock();
    // An exception leaving the thread would end the process, so it is logged and the next tick
    // runs as usual.
    try {
      tick();
    } catch (const std::exception& e) {
      if (log_.error) log_.error(std::string("timer: ") + e.what());
    } catch (...) {
      if (log_.error) log_.error("timer: unknown failure");
    }
    lk.lock();
  }
}

void Core::tick() {
  if (!up_) return;
  int64_t t = now();
  // Shared pointers are copied so that sending runs without the configuration lock, and a peer
  // removed meanwhile stays valid memory.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lk(cfgMu_);
    peers.reserve(cfg_.peers.size());
    for (auto& [key, p] : cfg_.peers) peers.push_back(p);
  }
  for (auto& p : peers) {
    unsigned actions;
    {
      std::lock_guard lk(p->mu);
      if (p->removed) continue;
      // Returns a set of bits, so one tick can lead to several actions for a peer.
      actions = p->timers.due(t);
      if (actions & kGiveUpHandshake) {
        clearHandshake(*p);
        releaseStaged(*p);
      }
      if (actions & kZeroKeys) zeroKeys(*p);
    }
    // These calls are made with the peer's lock released. When both keepalive kinds are due at
    // once, a single call serves them.
    if (actions & kRetransmitHandshake) requestInitiation(p, true);
    if (actions & kNewHandshake) requestInitiation(p, false);
    if (actions & (kSendKeepalive | kPersistentKeepalive)) sendKeepalive(p);
  }
}

}  // namespace wg
