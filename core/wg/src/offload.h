#pragma once
// Segmentation and coalescing for an adapter that passes super-packets with a virtio-net
// header (a TUN interface with IFF_VNET_HDR): the kernel's TCP hands over up to 64 KB at a
// time that must become MTU-sized packets before sealing, and the segments a peer sends are
// joined again into one super-packet per flow before they are written. Pure computation on
// buffers; tun_linux.cpp does the system calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "batch.h"

namespace wg::offload {

constexpr size_t kVnetHeaderSize = 10;
constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
enum GsoType : uint8_t { kGsoNone = 0, kGsoTcp4 = 1, kGsoUdp = 3, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80 };

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
  static VnetHeader read(const uint8_t* p);
  void write(uint8_t* p) const;
};

// The ones' complement sum of the bytes, as 16-bit words in memory order, added to ACC and
// not yet folded. Pieces summed one after another must each start at an even offset.
uint64_t checksumAdd(uint64_t acc, const uint8_t* p, size_t len);
// checksumAdd over the LEN bytes at SRC while copying them to DST (one pass over the bytes
// instead of two); SRC's bytes must start at an even offset of what is summed.
uint64_t copyAndChecksum(uint8_t* dst, const uint8_t* src, size_t len, uint64_t acc);
// Folds a sum to 16 bits (memory order; store it with memcpy), not inverted.
uint16_t checksumFold(uint64_t acc);
// The sum of the TCP or UDP pseudo-header of an IP packet for an L4 length of LEN.
uint64_t pseudoHeaderSum(const uint8_t* ip, uint8_t protocol, size_t len);

// Splits one read (virtio-net header, then the packet) into IP packets no longer than the
// original's segment size and completes every partial checksum. Each packet goes where
// room(len) says (nullptr: no room, the rest is dropped), and done(len) records it. Returns
// false when the read is malformed (nothing is recorded then).
bool split(const uint8_t* read, size_t len, const std::function<uint8_t*(size_t)>& room,
           const std::function<void(size_t)>& done);

// Writes for a run of IP packets: TCP segments of one flow that continue each other become
// one super-packet, everything else goes alone. Each write is a list of byte ranges that
// together make one adapter write, the virtio-net header first. The first segment's headers
// are rewritten in place for the super-packet.
class Coalescer {
 public:
  using Write = std::function<void(std::span<const PacketRef> pieces)>;
  void run(std::span<PacketRef> packets, const Write& write);

 public:
  // A TCP segment that may join others: its headers' sizes and where it continues.
  struct Segment {
    bool ok = false;
    bool v4 = true;
    size_t ipLen = 0, tcpLen = 0, payload = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
  };

 private:
  struct Group {
    size_t first = 0, last = 0;  // packet indexes; later segments chain through next_
    Segment head;
    uint32_t nextSeq = 0;
    size_t total = 0;  // payload bytes
    size_t segments = 1;
    bool closed = false;
    uint8_t lastFlags = 0;
  };
  std::vector<Group> groups_;
  std::vector<size_t> next_;
  std::vector<Group*> open_;
  std::vector<PacketRef> pieces_;
};

}  // namespace wg::offload
