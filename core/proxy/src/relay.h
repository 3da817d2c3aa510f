#pragma once
// The core's moving part: one thread that reads the adapter, feeds TCP to the stack and UDP
// to its flows, and relays every connection to a stream through the outbound. Everything it
// holds is bounded, and a slow side holds the other back instead of growing a buffer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter.h"
#include "packet.h"
#include "proxy/instance.h"
#include "stack.h"
#include "stream.h"
#include "vless.h"
#include "vless_stream.h"

namespace proxy {

using SteadyClock = std::chrono::steady_clock;

// Limits of one relay.
inline constexpr size_t kMaxTcpSessions = 1024;
inline constexpr size_t kMaxUdpFlows = 256;
inline constexpr size_t kStageBytes = 32 * 1024;     // client bytes ready for the server, per connection
inline constexpr size_t kUdpQueueBytes = 64 * 1024;  // framed datagrams waiting for a flow's server side
inline constexpr size_t kReadChunk = 16 * 1024;
// One read from a stream, then room for the largest UDP packet built from it.
inline constexpr size_t kScratchBytes = kReadChunk + 0x10000 + 64;
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kTcpIdle{300};
inline constexpr std::chrono::seconds kUdpIdle{60};
inline constexpr std::chrono::seconds kDnsIdle{10};

// What every connection through the outbound needs to open its stream.
struct OutboundPlan {
  std::unique_ptr<StreamTransport> transport;
  vless::UserId user{};
  std::string flow;
};

struct RelaySettings {
  int mtu = 1500;
  bool sniff = false;
  bool sniffHttp = false;
  bool sniffTls = false;
  std::function<void(const std::string&)> log;  // empty: silent
};

class Relay;

// State shared by both kinds of session: the stream to the server and the readiness it waits for.
struct Session {
  uint64_t id = 0;
  Relay* relay = nullptr;
  std::unique_ptr<VlessStream> stream;
  bool ready = false;     // the stream's handshake is done
  uint32_t interest = 0;  // what the poller wakes this session for
  bool queued = false;    // in the relay's list of sessions to pump
  bool dead = false;      // removed at the end of the round
  SteadyClock::time_point opened, active;
  std::vector<uint8_t> up;  // bytes for the server
  size_t upSent = 0;
  ConnectionInfo info;

  virtual ~Session() = default;
  virtual void pump() = 0;
  virtual void fail(const std::string& why) = 0;  // logs, counts and closes the session
  virtual void expire(SteadyClock::time_point now) = 0;
  virtual size_t buffered() const = 0;

  // Drives the stream's handshake: true once it is done; false while it waits (the poller is
  // told what for) or after it failed.
  bool handshaken();
  // Counts n bytes of `up` written to the server.
  void wroteUp(size_t n);
};

// Adds what a stream that cannot go on waits for to `want`; false when it failed or closed.
inline bool addWait(Io io, uint32_t& want) {
  if (io == Io::wantRead) want |= kReadable;
  else if (io == Io::wantWrite) want |= kWritable;
  else return false;
  return true;
}

class Relay {
 public:
  static quarlo::Result<std::unique_ptr<Relay>> start(RelaySettings settings, std::shared_ptr<const OutboundPlan> plan,
                                                      std::unique_ptr<Adapter> adapter);
  ~Relay();  // stops the thread; every connection is closed

  Counters counters() const;
  std::vector<ConnectionInfo> connections() const;

  // For the sessions, on the relay's thread.
  void schedule(Session& s);
  void setInterest(Session& s, uint32_t interest);
  void finish(Session& s);
  bool writePacket(const uint8_t* packet, size_t len);
  uint8_t* scratch() { return scratch_.get(); }
  const OutboundPlan& plan() const { return *plan_; }
  Stack& stack() { return *stack_; }
  void noteSniffed(Session& s, const std::string& name);
  void logLine(const std::string& line) const;
  uint16_t nextIdent() { return ++ident_; }
  void removeFlow(const packet::Endpoint& src, const packet::Endpoint& dst);

  std::atomic<uint64_t> bytesUp{0}, bytesDown{0}, dialFailures{0}, tcpOpened{0};

 private:
  Relay(RelaySettings settings, std::shared_ptr<const OutboundPlan> plan, std::unique_ptr<Adapter> adapter);
  void run();
  void readAdapter();
  void onUdp(const packet::Parsed& p);
  bool onAccept(tcp_pcb* pcb);
  bool open(Session& s, const Destination& dest, vless::Command cmd);
  void pumpQueued();
  void housekeep(SteadyClock::time_point now);
  void reap();
  void closeAll();
  // Readiness is kept per descriptor, since streams on a shared connection share its socket:
  // a descriptor waits for the union of its sessions' interests and wakes those waiting for
  // what came.
  bool watch(Session& s);
  void unwatch(Session& s);
  void onEvent(uint64_t key, uint32_t ready);
  struct Watch;
  void rearm(int fd, Watch& w);

  RelaySettings settings_;
  std::shared_ptr<const OutboundPlan> plan_;
  std::unique_ptr<Adapter> adapter_;
  std::unique_ptr<Poller> poller_;
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<uint8_t[]> scratch_;
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;
  struct FlowKeyHash {
    size_t operator()(const std::pair<packet::Endpoint, packet::Endpoint>& k) const;
  };
  std::unordered_map<std::pair<packet::Endpoint, packet::Endpoint>, Session*, FlowKeyHash> flows_;
  std::vector<Session*> pending_;
  std::vector<Session*> dead_;
  struct Watch {
    std::unordered_map<uint64_t, uint32_t> sessions;  // id -> interest
    uint32_t registered = 0;
  };
  std::unordered_map<int, Watch> watches_;          // by socket
  std::unordered_map<int, uint64_t> wakes_;         // a stream's wake descriptor -> its session
  std::unique_ptr<uint8_t[]> packet_;  // the adapter's packet being read
  size_t tcpCount_ = 0;
  uint64_t nextId_ = 1;
  uint16_t ident_ = 0;
  SteadyClock::time_point nextHousekeeping_{};

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> tcpActive_{0}, udpActive_{0}, buffered_{0};
  mutable std::mutex infoMu_;  // the connection list other threads read
  std::unordered_map<uint64_t, ConnectionInfo> infos_;
  std::thread thread_;
};

// The poller's keys: the adapter, a socket, a stream's wake descriptor.
inline constexpr uint64_t kAdapterKey = 0;
inline constexpr uint64_t kSocketKey = 1ull << 62;
inline constexpr uint64_t kWakeKey = 2ull << 62;

}  // namespace proxy

namespace proxy {

// The connections dialed through an instance, so closing it ends every wait on them.
class DialRegistry {
 public:
  bool add(int fd);  // false once closed
  void remove(int fd);
  bool closed() const;
  void closeAll();

 private:
  mutable std::mutex mu_;
  std::multiset<int> fds_;  // dials on one shared connection have one socket
  bool closed_ = false;
};

// A TCP connection to dest through the outbound, made on the calling thread.
quarlo::Result<std::unique_ptr<Connection>> dialThrough(const OutboundPlan& plan, const Destination& dest,
                                                        Deadline deadline, std::shared_ptr<DialRegistry> registry);

}  // namespace proxy
