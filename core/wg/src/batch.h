#pragma once
// A batch is the unit the data path works in: what one read gave (a split super-packet, a run
// of datagrams), sealed or opened together, sent or written with one call. Its packets sit
// one after another in the batch's own memory, each with room in front for the transport
// header and behind for the padding and the tag, so sealing happens in place.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "endpoint.h"

namespace wg {

struct Peer;
struct Keypair;
struct PeerQueue;

// A view of one packet or datagram: where its bytes are and how many.
struct PacketRef {
  uint8_t* data = nullptr;
  size_t len = 0;
};

struct Batch {
  static constexpr size_t kMaxPackets = 256;
  static constexpr size_t kBytes = 256 << 10;
  // Room a sealed packet needs around its plaintext: the transport header in front, padding
  // (under 16 bytes) and the tag behind.
  static constexpr size_t kHeadroom = 16;
  static constexpr size_t kTailroom = 32;

  struct Packet {
    uint32_t offset = 0;  // of the packet's first byte in data
    uint32_t len = 0;
    bool live = true;     // false: dropped on the way (not authentic, a replay, not for this job)
    uint64_t counter = 0; // received transport messages: their counter
    Endpoint from;        // received datagrams: where it came from
  };

  // Room for LEN bytes with HEAD bytes free in front and TAIL behind, or nullptr when the
  // batch has no such room left. commit() then records how many bytes were really written.
  uint8_t* reserve(size_t len, size_t head = kHeadroom, size_t tail = kTailroom) {
    size_t at = (used + head + 63) & ~size_t(63);
    if (count == kMaxPackets || at + len + tail > kBytes) return nullptr;
    reservedAt = at;
    return data + at;
  }
  Packet& commit(size_t len, size_t tail = kTailroom) {
    Packet& p = packets[count++];
    p = Packet{uint32_t(reservedAt), uint32_t(len), true, 0, {}};
    used = reservedAt + len + tail;
    return p;
  }
  // Records LEN bytes already at OFFSET (read straight into the batch's memory) as a packet;
  // the batch must not be full.
  Packet& adopt(size_t offset, size_t len) {
    Packet& p = packets[count++];
    p = Packet{uint32_t(offset), uint32_t(len), true, 0, {}};
    if (offset + len > used) used = offset + len;
    return p;
  }
  // Copies LEN bytes in as a new packet; false when they do not fit.
  bool append(const uint8_t* bytes, size_t len, size_t head = kHeadroom, size_t tail = kTailroom);
  size_t room() const { return used >= kBytes ? 0 : kBytes - used; }
  bool full() const { return count == kMaxPackets; }
  uint8_t* at(const Packet& p) { return data + p.offset; }
  void clear();

  uint8_t* data = nullptr;  // kBytes, owned by the pool
  size_t used = 0, reservedAt = 0, count = 0;
  Packet packets[kMaxPackets];

  // The job this batch is while it travels: whose session, which counters, whether its
  // crypto is done, and its place in the peer's queue.
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  uint64_t firstCounter = 0;
  uint32_t header = 0;  // the transport message type on the wire (h4)
  size_t mtu = 0;       // padding never goes past it
  size_t wireBytes = 0; // received: the authentic datagrams' bytes, for the peer's counter
  bool outbound = false;
  PeerQueue* queue = nullptr;
  std::atomic<bool> done{false};
  Batch* next = nullptr;
};

// A bounded set of batches for one direction. Batch memory is taken when a batch is first
// used, so an idle device holds none; a reader that finds every batch in flight waits, which
// is the back pressure that keeps the kernel's queues, not our memory, holding the excess.
class BatchPool {
 public:
  explicit BatchPool(size_t maxBatches);
  ~BatchPool();
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  // Waits while every batch is in use; nullptr once the pool is closed.
  Batch* acquire();
  // nullptr when every batch is in use or the pool is closed.
  Batch* tryAcquire();
  void release(Batch* b);
  // Wakes every waiter; acquire fails until reopen().
  void close();
  void reopen();

 private:
  Batch* takeLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  size_t max_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Batch>> all_;
  std::vector<Batch*> free_;
};

}  // namespace wg
