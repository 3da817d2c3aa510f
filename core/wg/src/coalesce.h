#pragma once
// Datagram coalescing as a bind sees it, apart from any socket: which datagrams of a send can
// leave as one message the system cuts at a segment size, and how a message the system joined
// on the way in is cut back into the datagrams that made it. Pure computation, so both the
// rules and their edge cases are checked on every platform.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include "batch.h"

namespace wg::coalesce {

// What the system accepts in one segmented send: segments per message, and bytes per message
// (one UDP datagram before it is cut, so below the largest one).
struct SendLimits {
  size_t maxSegments = 64;
  size_t maxBytes = 65000;
};

// How many datagrams from FIRST on go as one message, cut at datagrams[first].len: equal sizes
// join, and one shorter datagram may end the run (the system cuts it last). Never 0 while
// FIRST is inside the span; 1 means the datagram goes alone.
inline size_t runLength(std::span<const PacketRef> datagrams, size_t first, const SendLimits& limits) {
  if (first >= datagrams.size()) return 0;
  const size_t size = datagrams[first].len;
  if (size == 0) return 1;
  size_t count = 1, total = size;
  while (first + count < datagrams.size() && count < limits.maxSegments) {
    const size_t next = datagrams[first + count].len;
    if (next == 0 || next > size || total + next > limits.maxBytes) break;
    total += next;
    ++count;
    if (next < size) break;
  }
  return count;
}

// Calls CUT(offset, length) for each datagram of a received message SIZE bytes long that the
// system joined at SEGMENT bytes each (the last may be shorter). A SEGMENT of 0, or one not
// smaller than the message, means the message is one datagram.
template <class Cut>
void forEachSegment(size_t size, size_t segment, Cut&& cut) {
  if (segment == 0 || segment >= size) segment = size;
  if (size == 0) return;
  for (size_t off = 0; off < size; off += segment)
    if (!cut(off, std::min(segment, size - off))) return;
}

// Adds the datagrams of one read SIZE bytes long at BYTES (joined at SEGMENT, see
// forEachSegment) to the batch B as packets from FROM, copying them; a batch with no room for
// the next one is handed to HANDOVER and a new one taken from POOL. False once the pool is
// closed (the device is going); what was added until then stays in B.
inline bool deliver(const uint8_t* bytes, size_t size, size_t segment, const Endpoint& from, Batch*& b,
                    BatchPool& pool, const std::function<void(Batch*)>& handover) {
  bool open = true;
  forEachSegment(size, segment, [&](size_t off, size_t len) {
    for (;;) {
      if (!b && !(b = pool.acquire())) return open = false;
      if (b->append(bytes + off, len, 0, 0)) {
        b->packets[b->count - 1].from = from;
        return true;
      }
      if (b->count == 0) return true;  // larger than an empty batch: no datagram is
      handover(std::exchange(b, nullptr));
    }
  });
  return open;
}

}  // namespace wg::coalesce
