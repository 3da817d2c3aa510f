#include "offload.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARLO_CHECKSUM_AVX2 1
#endif

namespace wg::offload {
namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                  kEce = 0x40, kCwr = 0x80;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void putLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) { putBe16(p, uint16_t(v >> 16)), putBe16(p + 2, uint16_t(v)); }

void storeChecksum(uint8_t* at, uint16_t folded) { std::memcpy(at, &folded, 2); }

// The bytes A B as the 16-bit word a checksum sum adds (memory order).
uint64_t word(uint8_t a, uint8_t b) {
  uint8_t bytes[2] = {a, b};
  uint16_t w;
  std::memcpy(&w, bytes, 2);
  return w;
}
uint64_t word16(uint16_t v) { return word(uint8_t(v >> 8), uint8_t(v)); }
uint64_t word32(uint32_t v) { return word16(uint16_t(v >> 16)) + word16(uint16_t(v)); }
// What takes the 16-bit field at P out of a sum that has it.
uint64_t without(const uint8_t* p) { return 0xffff - word(p[0], p[1]); }

void fixIpv4Checksum(uint8_t* ip) {
  size_t ihl = size_t(ip[0] & 15) * 4;
  ip[10] = ip[11] = 0;
  storeChecksum(ip + 10, uint16_t(~checksumFold(checksumAdd(0, ip, ihl))));
}

}  // namespace

VnetHeader VnetHeader::read(const uint8_t* p) {
  // The kernel writes the header in the machine's order unless told otherwise (we never do).
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = le16(p + 2);
  h.gsoSize = le16(p + 4);
  h.csumStart = le16(p + 6);
  h.csumOffset = le16(p + 8);
  return h;
}

void VnetHeader::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  putLe16(p + 2, hdrLen);
  putLe16(p + 4, gsoSize);
  putLe16(p + 6, csumStart);
  putLe16(p + 8, csumOffset);
}

uint64_t checksumAdd(uint64_t acc, const uint8_t* p, size_t len) {
  // Four bytes at a time into a 64-bit sum: the carries collect in the upper half and are
  // folded back at the end, which ones' complement arithmetic allows.
  while (len >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += uint64_t(w[0]) + w[1] + w[2] + w[3];
    p += 16, len -= 16;
  }
  while (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4, len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2, len -= 2;
  }
  if (len) {
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

namespace {

#ifdef QUARLO_CHECKSUM_AVX2
// 32 bytes a step: each 32-bit word is widened into a 64-bit lane, so no carry is lost for
// far longer than any packet.
__attribute__((target("avx2"))) uint64_t copyAndChecksumAvx2(uint8_t* dst, const uint8_t* src, size_t len,
                                                             uint64_t acc, size_t& done) {
  __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
    sum0 = _mm256_add_epi64(sum0, _mm256_unpacklo_epi32(v, zero));
    sum1 = _mm256_add_epi64(sum1, _mm256_unpackhi_epi32(v, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(sum0, sum1));
  done = i;
  // Each lane is far below 2^62, so their sum cannot overflow; adding it to ACC can, and the
  // carry goes back in at the bottom as ones' complement addition wants.
  uint64_t lanesSum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  acc += lanesSum;
  return acc + (acc < lanesSum);
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

uint64_t copyAndChecksum(uint8_t* dst, const uint8_t* src, size_t len, uint64_t acc) {
  size_t done = 0;
#ifdef QUARLO_CHECKSUM_AVX2
  if (len >= 64 && haveAvx2()) acc = copyAndChecksumAvx2(dst, src, len, acc, done);
#endif
  if (len == done) return acc;  // an empty span may come with null pointers
  std::memcpy(dst + done, src + done, len - done);
  return checksumAdd(acc, dst + done, len - done);
}

uint16_t checksumFold(uint64_t acc) {
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(acc);
}

uint64_t pseudoHeaderSum(const uint8_t* ip, uint8_t protocol, size_t len) {
  uint8_t tail[8] = {};
  if (ip[0] >> 4 == 4) {
    tail[1] = protocol;
    putBe16(tail + 2, uint16_t(len));
    return checksumAdd(checksumAdd(0, ip + 12, 8), tail, 4);
  }
  putBe32(tail, uint32_t(len));
  tail[7] = protocol;
  return checksumAdd(checksumAdd(0, ip + 8, 32), tail, 8);
}

bool split(const uint8_t* read, size_t len, const std::function<uint8_t*(size_t)>& room,
           const std::function<void(size_t)>& done) {
  if (len < kVnetHeaderSize) return false;
  VnetHeader h = VnetHeader::read(read);
  const uint8_t* pkt = read + kVnetHeaderSize;
  size_t n = len - kVnetHeaderSize;
  uint8_t gso = h.gsoType & uint8_t(~kGsoEcn);

  if (gso == kGsoNone) {
    if (n == 0) return false;
    bool partial = h.flags & kNeedsChecksum;
    if (partial && size_t(h.csumStart) + h.csumOffset + 2 > n) return false;
    uint8_t* out = room(n);
    if (!out) return true;
    std::memcpy(out, pkt, n);
    if (partial) {
      // The field holds the pseudo-header's sum; the rest is summed over it. The source is
      // summed, not the copy: loads from bytes just stored wait for the stores to retire.
      uint16_t c = uint16_t(~checksumFold(checksumAdd(0, pkt + h.csumStart, n - h.csumStart)));
      if (c == 0 && h.csumOffset == 6) c = 0xffff;  // UDP
      storeChecksum(out + h.csumStart + h.csumOffset, c);
    }
    done(n);
    return true;
  }

  if (gso != kGsoTcp4 && gso != kGsoTcp6 && gso != kGsoUdpL4) return false;
  if (n < 20 || h.gsoSize == 0) return false;
  int version = pkt[0] >> 4;
  if ((gso == kGsoTcp4 && version != 4) || (gso == kGsoTcp6 && version != 6)) return false;
  if (version != 4 && version != 6) return false;
  size_t l4 = h.csumStart;
  if (version == 4 && (l4 != size_t(pkt[0] & 15) * 4 || l4 < 20)) return false;
  if (version == 6 && l4 < 40) return false;
  bool tcp = gso != kGsoUdpL4;
  if (l4 + (tcp ? 20 : 8) > n) return false;
  size_t l4hdr = tcp ? size_t(pkt[l4 + 12] >> 4) * 4 : 8;
  if (l4hdr < (tcp ? 20u : 8u)) return false;
  size_t hdr = l4 + l4hdr;
  if (hdr > n) return false;
  size_t payload = n - hdr, mss = h.gsoSize;
  uint16_t id = version == 4 ? be16(pkt + 4) : 0;
  uint32_t seq = tcp ? be32(pkt + l4 + 4) : 0;
  uint8_t flags = tcp ? pkt[l4 + 13] : 0;
  // The headers' sums without the fields each segment sets (taking a field out is adding its
  // complement). A segment's checksums are these plus its own values, so nothing just written
  // is read back: summing bytes right after narrower stores wrote them stalls on each load.
  const uint8_t* l4in = pkt + l4;
  uint64_t ipBase = 0, l4Base, pseudoBase = pseudoHeaderSum(pkt, tcp ? kTcp : kUdp, 0);
  if (version == 4)
    ipBase = checksumAdd(0, pkt, l4) + without(pkt + 2) + without(pkt + 4) + without(pkt + 10);
  if (tcp)
    l4Base = checksumAdd(0, l4in, l4hdr) + without(l4in + 4) + without(l4in + 6) + 0xffff - word(0, flags) +
             without(l4in + 16);
  else
    l4Base = checksumAdd(0, l4in, 8) + without(l4in + 4) + without(l4in + 6);
  size_t segments = payload == 0 ? 1 : (payload + mss - 1) / mss;
  for (size_t i = 0; i < segments; ++i) {
    size_t chunk = payload == 0 ? 0 : (i + 1 < segments ? mss : payload - i * mss);
    uint8_t* out = room(hdr + chunk);
    if (!out) return true;
    std::memcpy(out, pkt, hdr);
    uint64_t payloadSum = copyAndChecksum(out + hdr, pkt + hdr + i * mss, chunk, 0);
    size_t l4len = l4hdr + chunk;
    if (version == 4) {
      auto total = uint16_t(hdr + chunk), ident = uint16_t(id + i);
      putBe16(out + 2, total);
      putBe16(out + 4, ident);
      storeChecksum(out + 10, uint16_t(~checksumFold(ipBase + word16(total) + word16(ident))));
    } else {
      putBe16(out + 4, uint16_t(hdr + chunk - 40));
    }
    // The pseudo-header's length: 16 bits after the protocol in IPv4, 32 bits in IPv6.
    uint64_t sum = pseudoBase + l4Base + payloadSum +
                   (version == 4 ? word16(uint16_t(l4len)) : word32(uint32_t(l4len)));
    uint8_t* l4p = out + l4;
    if (tcp) {
      uint32_t segSeq = seq + uint32_t(i * mss);
      putBe32(l4p + 4, segSeq);
      uint8_t f = flags;
      if (i + 1 < segments) f &= uint8_t(~(kFin | kPsh));  // the end of the write is the last segment
      if (i > 0) f &= uint8_t(~kCwr);                       // the window was reduced once
      l4p[13] = f;
      storeChecksum(l4p + 16, uint16_t(~checksumFold(sum + word32(segSeq) + word(0, f))));
    } else {
      putBe16(l4p + 4, uint16_t(l4len));
      uint16_t c = uint16_t(~checksumFold(sum + word16(uint16_t(l4len))));
      storeChecksum(l4p + 6, c == 0 ? 0xffff : c);  // zero means "no checksum" in UDP
    }
    done(hdr + chunk);
  }
  return true;
}

namespace {

using Segment = Coalescer::Segment;

Segment parseSegment(const PacketRef& p) {
  Segment s;
  const uint8_t* ip = p.data;
  if (p.len < 40) return s;
  if (ip[0] >> 4 == 4) {
    // Options and fragments never join: the kernel would have to rebuild them per segment.
    if ((ip[0] & 15) != 5 || ip[9] != kTcp || be16(ip + 2) != p.len || (be16(ip + 6) & 0x3fff)) return s;
    s.ipLen = 20;
  } else if (ip[0] >> 4 == 6) {
    if (p.len < 60 || ip[6] != kTcp || be16(ip + 4) + 40u != p.len) return s;
    s.v4 = false;
    s.ipLen = 40;
  } else {
    return s;
  }
  const uint8_t* tcp = ip + s.ipLen;
  s.tcpLen = size_t(tcp[12] >> 4) * 4;
  if (s.tcpLen < 20 || s.ipLen + s.tcpLen > p.len) return s;
  s.payload = p.len - s.ipLen - s.tcpLen;
  s.flags = tcp[13];
  s.seq = be32(tcp + 4);
  // Only plain data joins: no connection changes, no urgent data, no congestion signals.
  if (s.payload == 0 || !(s.flags & kAck) || (s.flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr))) return s;
  s.ok = true;
  return s;
}

// Whether B belongs to the flow of A with the same IP header values and TCP options.
bool sameFlow(const PacketRef& a, const Segment& sa, const PacketRef& b, const Segment& sb) {
  if (sa.v4 != sb.v4 || sa.tcpLen != sb.tcpLen) return false;
  const uint8_t *x = a.data, *y = b.data;
  if (sa.v4) {
    // Type of service, TTL, don't-fragment, addresses.
    if (x[1] != y[1] || x[8] != y[8] || (x[6] & 0x40) != (y[6] & 0x40) || std::memcmp(x + 12, y + 12, 8)) return false;
  } else {
    // Traffic class and flow label, hop limit, addresses.
    if (std::memcmp(x, y, 4) || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32)) return false;
  }
  const uint8_t *tx = x + sa.ipLen, *ty = y + sb.ipLen;
  // Ports, acknowledgement, window and every option (timestamps included) must match.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 4) == 0 &&
         std::memcmp(tx + 14, ty + 14, 2) == 0 && std::memcmp(tx + 20, ty + 20, sa.tcpLen - 20) == 0;
}

}  // namespace

void Coalescer::run(std::span<PacketRef> packets, const Write& write) {
  constexpr size_t kMaxOpen = 8;
  constexpr size_t kMaxSuper = 65535;
  size_t n = packets.size();
  // Kept between runs so their memory is reused; reserved so open_ may point into groups_.
  std::vector<Group>& groups = groups_;
  std::vector<size_t>& next = next_;
  groups.clear();
  groups.reserve(n);
  next.assign(n, SIZE_MAX);
  open_.clear();
  for (size_t i = 0; i < n; ++i) {
    Segment s = parseSegment(packets[i]);
    Group* g = nullptr;
    // Anything that cannot join (a pure acknowledgement, a FIN) ends the groups before it,
    // so no later segment can overtake it.
    if (!s.ok) open_.clear();
    if (s.ok) {
      for (size_t k = open_.size(); k-- > 0;) {
        Group* c = open_[k];
        if (sameFlow(packets[c->first], c->head, packets[i], s)) {
          g = c;
          open_.erase(open_.begin() + long(k));
          break;
        }
      }
    }
    bool joins = g && !g->closed && s.seq == g->nextSeq && s.payload <= g->head.payload &&
                 g->head.ipLen + g->head.tcpLen + g->total + s.payload <= kMaxSuper;
    if (joins) {
      next[g->last] = i;
      g->last = i;
      g->total += s.payload;
      g->nextSeq += uint32_t(s.payload);
      g->lastFlags = s.flags;
      ++g->segments;
      // A short segment or a push ends what the sender wrote: nothing may follow it.
      g->closed = s.payload < g->head.payload || (s.flags & kPsh);
      open_.push_back(g);
      continue;
    }
    groups.push_back({});
    Group& fresh = groups.back();
    fresh.first = fresh.last = i;
    fresh.head = s;
    fresh.nextSeq = s.seq + uint32_t(s.payload);
    fresh.total = s.payload;
    fresh.lastFlags = s.flags;
    fresh.closed = !s.ok || (s.flags & kPsh);
    if (s.ok) {
      if (open_.size() == kMaxOpen) open_.erase(open_.begin());
      open_.push_back(&fresh);
    }
  }

  uint8_t vnet[kVnetHeaderSize];
  for (Group& g : groups) {  // in the order of their first packets
    PacketRef& head = packets[g.first];
    pieces_.clear();
    pieces_.push_back({vnet, kVnetHeaderSize});
    VnetHeader h;
    if (g.segments == 1) {
      // Opened and authenticated already: the kernel need not check the sums again.
      h.flags = kDataValid;
      h.write(vnet);
      pieces_.push_back(head);
      write(pieces_);
      continue;
    }
    uint8_t* ip = head.data;
    uint8_t* tcp = ip + g.head.ipLen;
    size_t hdr = g.head.ipLen + g.head.tcpLen;
    size_t l4len = g.head.tcpLen + g.total;
    if (g.head.v4) {
      putBe16(ip + 2, uint16_t(g.head.ipLen + l4len));
      fixIpv4Checksum(ip);
    } else {
      putBe16(ip + 4, uint16_t(l4len));
    }
    tcp[13] |= g.lastFlags & kPsh;
    // A partial sum: the kernel completes it for every segment it makes of the super-packet.
    storeChecksum(tcp + 16, checksumFold(pseudoHeaderSum(ip, kTcp, l4len)));
    h.flags = kNeedsChecksum;
    h.gsoType = g.head.v4 ? kGsoTcp4 : kGsoTcp6;
    h.hdrLen = uint16_t(hdr);
    h.gsoSize = uint16_t(g.head.payload);
    h.csumStart = uint16_t(g.head.ipLen);
    h.csumOffset = 16;
    h.write(vnet);
    pieces_.push_back(head);
    for (size_t i = next[g.first]; i != SIZE_MAX; i = next[i]) {
      const PacketRef& p = packets[i];
      pieces_.push_back({p.data + hdr, p.len - hdr});
    }
    write(pieces_);
  }
}

}  // namespace wg::offload
