#pragma once
// The protocol engine of one device: configuration, the peers, the session index, the send
// and receive paths and the timer tick. It knows its adapter and bind only through io.h.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "allowedips.h"
#include "cookie.h"
#include "io.h"
#include "noise.h"
#include "obfuscation.h"
#include "peer.h"
#include "pipeline.h"
#include "ratelimit.h"
#include "uapi.h"
#include "wg/device.h"

namespace wg {

// Who works on handshakes: their own thread (a device), the thread that queued them (tests
// that want every step to finish before the call returns), or nobody until runHandshakes()
// (tests that look at the queue filling up).
enum class HandshakeMode { Thread, Inline, Manual };

struct CoreOptions {
  std::shared_ptr<Clock> clock;       // the system clock when empty
  bool alwaysUnderLoad = false;       // demand a cookie before any handshake work (tests)
  bool timerThread = true;            // tests that call tick() themselves turn it off
  HandshakeMode handshakes = HandshakeMode::Thread;
  size_t batchesPerDirection = 16;    // batches in flight each way (128 KiB each at most)
  size_t cryptoWorkers = 0;           // 0: the reading thread seals and opens itself
};

// What happened to handshake messages, for tests and for whoever watches a flood.
struct HandshakeStats {
  std::atomic<uint64_t> handshakesWorked{0};   // got as far as a Diffie-Hellman
  std::atomic<uint64_t> cookieReplies{0};      // answered under load with a cookie instead
  std::atomic<uint64_t> handshakesLimited{0};  // valid MAC2, but their source had no credit left
  std::atomic<uint64_t> handshakesDropped{0};  // the queue was full
};

class Core {
 public:
  Core(PacketAdapter& adapter, BindFactory bindFactory, Logger log, CoreOptions opt);
  ~Core();

  quarlo::Error set(std::string_view text);
  std::string get();
  quarlo::Error up();
  void down();

  // The two entry points of the data path, called on the adapter's and the bind's threads;
  // each takes the batch over.
  void onTunBatch(Batch* b);
  void onDatagrams(Batch* b);
  // One packet or datagram in a batch of its own (tests and fuzzing).
  void onTunPacket(const uint8_t* packet, size_t len);
  void onDatagram(const uint8_t* data, size_t len, const Endpoint& from);
  // Runs the timer rules once at the clock's current time.
  void tick();
  // Works off the queued handshake messages and requested initiations (the handshake thread's
  // loop; tests in HandshakeMode::Manual call it).
  void runHandshakes();
  const HandshakeStats& stats() const { return stats_; }
  // Handshake messages waiting beyond this many mean the device is under load.
  static constexpr size_t kHandshakeQueue = 512;
  static constexpr size_t kUnderLoad = kHandshakeQueue / 8;

  BatchPool& outboundPool() { return txPool_; }
  BatchPool& inboundPool() { return rxPool_; }
  // Readers waiting for a batch give up: called before the adapter's reader is stopped.
  void closePools();
  int64_t now() const { return clock_->monotonicNs(); }

 private:
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // empty while the index names a handshake
  };
  struct Config {
    std::shared_ptr<const Identity> identity;  // empty: no private key
    Obfuscation obfuscation;
    uint16_t listenPort = 0;
    uint32_t fwmark = 0;
    std::map<crypto::Key, std::shared_ptr<Peer>> peers;
    AllowedIps allowedIps;
  };

  // send.cpp
  void submitOutbound(const std::shared_ptr<Peer>& p, Batch* b, bool mayStage);
  // With p->mu held: gives B the peer's current session and its counters and queues it;
  // false when there is no usable session. The caller dispatches it after unlocking.
  bool queueOutboundLocked(const std::shared_ptr<Peer>& p, Batch* b, int64_t t, bool& rekey);
  void seal(Batch& b);
  void deliverOutbound(Batch* b);
  void sendKeepalive(const std::shared_ptr<Peer>& p);
  void flushStaged(const std::shared_ptr<Peer>& p);
  bool sendDatagram(const Endpoint& to, const uint8_t* data, size_t len);
  size_t sendDatagrams(const Endpoint& to, std::span<const PacketRef> datagrams);
  // receive.cpp
  void submitInbound(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp, Batch* b);
  void open(Batch& b);
  void deliverInbound(Batch* b);
  // handshake.cpp
  struct HandshakeMessage {
    MessageKind kind = MessageKind::Unknown;
    uint16_t wireLen = 0;  // the datagram's length, prefix included
    Endpoint from;
    uint8_t bytes[kInitiationSize];  // the message without its prefix
  };
  void queueHandshake(MessageKind kind, const uint8_t* msg, size_t len, size_t wireLen, const Endpoint& from);
  // Asks the handshake thread for an initiation to P; RETRY skips the wait since the last one.
  void requestInitiation(const std::shared_ptr<Peer>& p, bool retry);
  void wakeHandshakes();
  void handshakeLoop();
  bool admitUnderLoad(const HandshakeMessage& m, size_t len, uint32_t cookieType, int64_t t);
  void handleInitiation(const HandshakeMessage& m, bool underLoad);
  void handleResponse(const HandshakeMessage& m, bool underLoad);
  void handleCookieReply(const HandshakeMessage& m);
  void sendInitiation(const std::shared_ptr<Peer>& p, bool retry);
  // core.cpp
  uint32_t registerIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp);
  void setIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp);
  void unregisterIndex(uint32_t index);
  // Called with p->mu held.
  void dropKeypair(std::shared_ptr<Keypair>& slot);
  void clearHandshake(Peer& p);
  void zeroKeys(Peer& p);
  void releaseStaged(Peer& p) { p.staged.clear(); }
  void removePeerLocked(const std::shared_ptr<Peer>& p);  // cfgMu_ held exclusively
  // With cfgMu_ held exclusively and p->mu: the static-static secret for the current identity.
  void refreshStaticSecret(Peer& p);
  void timerLoop();

  PacketAdapter& adapter_;
  BindFactory bindFactory_;
  Logger log_;
  CoreOptions opt_;
  std::shared_ptr<Clock> clock_;
  BatchPool txPool_, rxPool_;
  Pipeline pipeline_;

  std::mutex setMu_;               // one "set" at a time
  std::shared_mutex cfgMu_;        // before any peer's mu, which comes before idxMu_
  Config cfg_;
  CookieChecker checker_;

  std::mutex idxMu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::mutex bindMu_;              // only for swapping the pointer; sends copy it out
  std::shared_ptr<Bind> bind_;
  std::atomic<bool> up_{false};

  std::mutex hsMu_;
  std::condition_variable hsCv_;
  // Storage only: a slot is made when a message is queued in it, so the ring of an idle device
  // (about 90 KB) stays untouched and takes no memory.
  std::unique_ptr<std::byte[]> hsRing_;
  HandshakeMessage* hsSlot(size_t i) {
    return std::launder(reinterpret_cast<HandshakeMessage*>(hsRing_.get() + i * sizeof(HandshakeMessage)));
  }
  size_t hsHead_ = 0, hsSize_ = 0;
  std::vector<std::shared_ptr<Peer>> hsWanted_;
  bool hsStop_ = false;
  std::atomic<bool> hsRunning_{false};
  std::thread hsThread_;
  RateLimiter limiter_;
  HandshakeStats stats_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  bool timerStop_ = false;
  std::thread timer_;
};

}  // namespace wg
