/*
 * Joins TCP segments that follow each other into one buffer, and finishes checksums left partial.
 * add copies the first packet whole and appends just the payload of each follower, while take
 * rewrites the headers to match the grown length. A false from add leaves the packet being built
 * as it was, so the caller has to take it before a refused segment can start a new one.
 */
#include "offload.h"

#include <cstring>

#include "wire.h"

namespace proxy::offload {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kAck = 0x10, kPsh = 0x08;
constexpr int kMaxSegments = 64;

using wire::fold;
using wire::get16;
using wire::get32;
using wire::put16;
using wire::sum;

// The IP header length of a plain TCP packet the coalescer can join (no IPv4 options, no IPv6
// extension headers, not a fragment, a 20-byte TCP header, some payload, only ACK or ACK+PSH).
size_t joinableIpLen(const uint8_t* p, size_t len) {
  if (len < 1) return 0;
  size_t ip = 0;
  if (p[0] == 0x45 && len >= 40) {
    // The mask covers the more-fragments bit and the offset but leaves out don't-fragment. The
    // length must match exactly, or trailing bytes would be joined as payload.
    if (p[9] != kTcp || (get16(p + 6) & 0x3FFF) != 0 || get16(p + 2) != len) return 0;
    ip = 20;
  } else if ((p[0] >> 4) == 6 && len >= 60) {
    if (p[6] != kTcp || size_t(get16(p + 4)) + 40 != len) return 0;
    ip = 40;
  } else {
    return 0;
  }
  const uint8_t* tcp = p + ip;
  if ((tcp[12] >> 4) != 5 || len <= ip + 20) return 0;
  if (tcp[13] != kAck && tcp[13] != (kAck | kPsh)) return 0;
  return ip;
}

}  // namespace

bool completeChecksum(uint8_t* packet, size_t len, size_t start, size_t offset) {
  if (start + offset + 2 > len) return false;
  // The field already holds the pseudo header's sum and lies inside the summed range, so the
  // addresses come in without being read here.
  uint16_t check = uint16_t(~fold(sum(packet + start, len - start, 0)));
  put16(packet + start + offset, check);
  return true;
}

bool Coalescer::add(const uint8_t* p, size_t len) {
  const size_t ip = joinableIpLen(p, len);
  if (ip == 0) return false;
  const uint8_t* tcp = p + ip;
  const uint16_t payload = uint16_t(len - ip - 20);
  const uint32_t seq = get32(tcp + 4);
  if (segments_ == 0) {
    buf_.assign(p, p + len);
    segments_ = 1;
    ipLen_ = ip;
    gsoSize_ = lastPayload_ = payload;
    nextSeq_ = seq + payload;
    closed_ = (tcp[13] & kPsh) != 0;
    return true;
  }
  const size_t addrAt = ip == 20 ? 12 : 8, addrLen = ip == 20 ? 8 : 32;
  // A shorter segment can only be the last: 1400, 1400, 600 join, and then nothing more fits. The
  // size limit leaves out 40 bytes for IPv6, whose length field does not count its own header.
  if (ip != ipLen_ || closed_ || seq != nextSeq_ || lastPayload_ != gsoSize_ || payload > gsoSize_ ||
      segments_ >= kMaxSegments || buf_.size() + payload - (ip == 40 ? 40 : 0) > 0xFFFF ||
      std::memcmp(p + addrAt, buf_.data() + addrAt, addrLen) != 0 || std::memcmp(tcp, buf_.data() + ip, 4) != 0)
    return false;
  buf_.insert(buf_.end(), tcp + 20, tcp + 20 + payload);
  // Taken after the insert, which may have moved the buffer.
  uint8_t* head = buf_.data() + ip;
  // The newest acknowledgement, window and push stand for the whole.
  std::memcpy(head + 8, tcp + 8, 4);
  std::memcpy(head + 14, tcp + 14, 2);
  head[13] = tcp[13];
  segments_++;
  lastPayload_ = payload;
  nextSeq_ = seq + payload;
  closed_ = (tcp[13] & kPsh) != 0;
  return true;
}

Coalescer::Joined Coalescer::take() {
  Joined j;
  if (segments_ == 0) return j;
  j.data = buf_.data();
  j.len = buf_.size();
  j.segments = segments_;
  j.v6 = ipLen_ == 40;
  // buf_ keeps its bytes, so j.data stays good until add assigns a new packet.
  segments_ = 0;
  if (j.segments == 1) return j;  // as the stack wrote it, checksums and all

  uint8_t* p = buf_.data();
  const size_t tcpLen = buf_.size() - ipLen_;
  if (!j.v6) {
    put16(p + 2, uint16_t(buf_.size()));
    put16(p + 10, 0);
    put16(p + 10, uint16_t(~fold(sum(p, 20, 0))));
  } else {
    put16(p + 4, uint16_t(tcpLen));
  }
  const size_t addrAt = j.v6 ? 8 : 12, addrLen = j.v6 ? 32 : 8;
  uint32_t pseudo = sum(p + addrAt, addrLen, 0) + kTcp + uint32_t(tcpLen);
  // Stored without the final complement, because the kernel goes on adding to it.
  put16(p + ipLen_ + 16, fold(pseudo));
  j.gsoSize = gsoSize_;
  j.headerLen = uint16_t(ipLen_ + 20);
  j.csumStart = uint16_t(ipLen_);
  return j;
}

}  // namespace proxy::offload
