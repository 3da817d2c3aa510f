#pragma once
// Fewer, larger packets across the adapter where the platform allows it: consecutive TCP
// segments of one connection joined into one large segment for the kernel to take whole (or
// cut up again), and the partial checksums the kernel leaves on what it hands over completed
// before the stack checks them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxy::offload {

// Stores the checksum the kernel left partial: the sum from start to the end of the packet,
// at start + offset. False (nothing changed) when the positions do not fit the packet.
bool completeChecksum(uint8_t* packet, size_t len, size_t start, size_t offset);

class Coalescer {
 public:
  // Takes a TCP segment that continues the one being built, or starts a new one when none is;
  // false (nothing taken) for anything else.
  bool add(const uint8_t* packet, size_t len);
  bool empty() const { return segments_ == 0; }

  struct Joined {
    const uint8_t* data = nullptr;
    size_t len = 0;
    int segments = 0;  // above 1, data is one large segment described by the fields below
    bool v6 = false;
    uint16_t gsoSize = 0;    // payload of each segment but the last
    uint16_t headerLen = 0;  // IP and TCP headers
    uint16_t csumStart = 0;  // where the TCP header starts; its checksum field holds the
                             // pseudo header's sum, for the kernel to finish
  };
  // The packet built so far, its headers made whole; valid until the next add.
  Joined take();

 private:
  std::vector<uint8_t> buf_;
  int segments_ = 0;
  size_t ipLen_ = 0;
  uint32_t nextSeq_ = 0;
  uint16_t gsoSize_ = 0;
  uint16_t lastPayload_ = 0;
  bool closed_ = false;  // the last segment pushed: nothing may follow it
};

}  // namespace proxy::offload
