#pragma once
// The protocol engine of one device: configuration, the peers, the session index, the send
// and receive paths and the timer tick. It knows its adapter and bind only through io.h.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
#include "uapi.h"
#include "wg/device.h"

namespace wg {

struct CoreOptions {
  std::shared_ptr<Clock> clock;       // the system clock when empty
  uint32_t handshakeLoadPerSecond = 1000;  // above this many handshake messages a second, demand cookies
  bool timerThread = true;            // tests that call tick() themselves turn it off
  size_t batchesPerDirection = 16;    // batches in flight each way (128 KiB each at most)
  size_t cryptoWorkers = 0;           // 0: the reading thread seals and opens itself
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

  BatchPool& outboundPool() { return txPool_; }
  // Readers waiting for a batch give up: called before the adapter's reader is stopped.
  void closePools();
  int64_t now() const { return clock_->monotonicNs(); }

 private:
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // empty while the index names a handshake
  };
  struct Config {
    Identity identity;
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
  void sendInitiation(const std::shared_ptr<Peer>& p, bool retry);
  void flushStaged(const std::shared_ptr<Peer>& p);
  bool sendDatagram(const Endpoint& to, const uint8_t* data, size_t len);
  size_t sendDatagrams(const Endpoint& to, std::span<const PacketRef> datagrams);
  // receive.cpp
  void submitInbound(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp, Batch* b);
  void open(Batch& b);
  void deliverInbound(Batch* b);
  void receiveInitiation(uint8_t* msg, const Endpoint& from, size_t wireLen);
  void receiveResponse(uint8_t* msg, const Endpoint& from, size_t wireLen);
  void receiveCookieReply(const uint8_t* msg);
  bool underLoad();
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

  std::mutex loadMu_;
  int64_t loadWindowStart_ = 0;
  uint32_t loadCount_ = 0;
  int64_t underLoadUntil_ = 0;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  bool timerStop_ = false;
  std::thread timer_;
};

}  // namespace wg
