// Any bytes as a TUN read with its virtio-net header: the split must stay inside the read and
// inside the room it is given. Whatever it makes, and the input cut into arbitrary packets,
// then goes through the coalescer, which must hand back every byte it was given exactly once
// (the joined segments' repeated headers aside). The segments' checksums must hold.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wg;
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint8_t> slot;
  offload::split(
      data, size,
      [&](size_t len) {
        if (len > size) std::abort();  // nothing it makes is longer than what it read
        slot.assign(len, 0);
        return slot.data();
      },
      [&](size_t len) { segments.emplace_back(slot.begin(), slot.begin() + long(len)); });

  // Every segment of a super-packet carries checksums that hold over the bytes it really has:
  // the split sets them from sums of the headers, this sums the segment itself.
  if (size >= offload::kVnetHeaderSize && !segments.empty()) {
    offload::VnetHeader h = offload::VnetHeader::read(data);
    uint8_t gso = h.gsoType & uint8_t(~offload::kGsoEcn);
    if (gso == offload::kGsoTcp4 || gso == offload::kGsoTcp6 || gso == offload::kGsoUdpL4) {
      uint8_t protocol = gso == offload::kGsoUdpL4 ? 17 : 6;
      for (const auto& seg : segments) {
        size_t l4 = h.csumStart;
        if (seg[0] >> 4 == 4 && offload::checksumFold(offload::checksumAdd(0, seg.data(), l4)) != 0xffff) std::abort();
        uint64_t sum = offload::pseudoHeaderSum(seg.data(), protocol, seg.size() - l4);
        if (offload::checksumFold(offload::checksumAdd(sum, seg.data() + l4, seg.size() - l4)) != 0xffff) std::abort();
      }
    }
  }

  // The input itself as a run of packets: the first byte of each piece says how long it is.
  for (size_t at = 0; at < size;) {
    size_t len = std::min(size - at, size_t(data[at]) * 8 + 1);
    segments.emplace_back(data + at, data + at + len);
    at += len;
  }
  std::vector<PacketRef> refs;
  size_t total = 0;
  for (auto& s : segments) {
    refs.push_back({s.data(), s.size()});
    total += s.size();
  }
  size_t written = 0, headers = 0;
  offload::Coalescer c;
  c.run(refs, [&](std::span<const PacketRef> pieces) {
    if (pieces.empty() || pieces[0].len != offload::kVnetHeaderSize) std::abort();
    offload::VnetHeader h = offload::VnetHeader::read(pieces[0].data);
    for (size_t i = 1; i < pieces.size(); ++i) written += pieces[i].len;
    if (h.gsoType != offload::kGsoNone) headers += (pieces.size() - 2) * h.hdrLen;  // each joined segment's own
  });
  if (written + headers != total) std::abort();
  return 0;
}
