// Which datagrams of a send join into one segmented message, and how a joined read is cut back
// into its datagrams: runs, their limits and the odd sizes at their ends.
#include "coalesce.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace wg::coalesce {
namespace {

// The runs a whole send is split into, as lengths, starting each run where the last ended.
std::vector<size_t> runsOf(const std::vector<size_t>& sizes, const SendLimits& limits) {
  std::vector<uint8_t> bytes(65536);
  std::vector<PacketRef> refs;
  for (size_t s : sizes) refs.push_back({bytes.data(), s});
  std::vector<size_t> runs;
  for (size_t i = 0; i < refs.size();) {
    const size_t n = runLength(refs, i, limits);
    if (n == 0) {
      ADD_FAILURE() << "an empty run at " << i;
      break;
    }
    runs.push_back(n);
    i += n;
  }
  return runs;
}

TEST(DatagramCoalescing, SendRunsJoinEqualSizesAndEndOnAShorterOne) {
  const SendLimits normal;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    SendLimits limits;
    std::vector<size_t> runs;
  };
  const std::vector<Case> cases = {
      {"one datagram goes alone", {1400}, normal, {1}},
      {"equal sizes are one run", {1400, 1400, 1400}, normal, {3}},
      {"a shorter last one ends the run", {1400, 1400, 300}, normal, {3}},
      {"after a shorter one a new run starts", {1400, 300, 1400, 1400}, normal, {2, 2}},
      {"a longer one cannot join", {300, 1400, 1400}, normal, {1, 2}},
      {"two shorter ones: only the first joins", {1400, 300, 300}, normal, {2, 1}},
      {"the segment count is capped", std::vector<size_t>(10, 100), {4, 65000}, {4, 4, 2}},
      {"the message size is capped", std::vector<size_t>(5, 1000), {64, 2500}, {2, 2, 1}},
      {"one datagram over the cap still goes", {3000, 3000}, {64, 2500}, {1, 1}},
      {"an empty datagram is never joined", {0, 0, 100, 0}, normal, {1, 1, 1, 1}},
      {"64 full-size segments of 1000 fit 65000", std::vector<size_t>(66, 1000), normal, {64, 2}},
      {"large segments stop at the byte limit", std::vector<size_t>(50, 1452), normal, {44, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runsOf(c.sizes, c.limits), c.runs);
  }
  std::vector<PacketRef> none;
  EXPECT_EQ(runLength(none, 0, normal), 0u);
}

std::vector<std::pair<size_t, size_t>> cutsOf(size_t size, size_t segment) {
  std::vector<std::pair<size_t, size_t>> cuts;
  forEachSegment(size, segment, [&](size_t off, size_t len) {
    cuts.emplace_back(off, len);
    return true;
  });
  return cuts;
}

TEST(DatagramCoalescing, AJoinedReadIsCutAtItsSegmentSize) {
  using Cuts = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* what;
    size_t size, segment;
    Cuts cuts;
  };
  const std::vector<Case> cases = {
      {"no segment size: one datagram", 1400, 0, {{0, 1400}}},
      {"segment equal to the read: one datagram", 1400, 1400, {{0, 1400}}},
      {"segment larger than the read: one datagram", 300, 1400, {{0, 300}}},
      {"an exact multiple", 4200, 1400, {{0, 1400}, {1400, 1400}, {2800, 1400}}},
      {"a shorter last segment", 3100, 1400, {{0, 1400}, {1400, 1400}, {2800, 300}}},
      {"a last segment of one byte", 2801, 1400, {{0, 1400}, {1400, 1400}, {2800, 1}}},
      {"segments of one byte", 3, 1, {{0, 1}, {1, 1}, {2, 1}}},
      {"an empty read gives nothing", 0, 1400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cutsOf(c.size, c.segment), c.cuts);
  }
  // The pieces cover the read exactly, whatever the sizes.
  for (size_t size : {1u, 999u, 65000u})
    for (size_t segment : {1u, 7u, 1280u, 1452u}) {
      size_t next = 0;
      forEachSegment(size, segment, [&](size_t off, size_t len) {
        EXPECT_EQ(off, next);
        EXPECT_GT(len, 0u);
        EXPECT_LE(len, segment);
        next = off + len;
        return true;
      });
      EXPECT_EQ(next, size) << size << "/" << segment;
    }
}

TEST(DatagramCoalescing, CuttingStopsWhenTheReceiverSaysSo) {
  size_t seen = 0;
  forEachSegment(14000, 1400, [&](size_t, size_t) { return ++seen < 3; });
  EXPECT_EQ(seen, 3u);
}

// A joined read cut into batches: each datagram a packet of its own, in order, with its
// sender, and a batch out of packet slots or bytes handed over for the next.
TEST(DatagramCoalescing, AJoinedReadFillsBatchesAndHandsOverFullOnes) {
  struct Case {
    const char* what;
    size_t size, segment;
    std::vector<size_t> batches;  // packets in each batch, the last one still held
  };
  const std::vector<Case> cases = {
      {"one datagram", 1400, 0, {1}},
      {"a run that fits", 14000, 1400, {10}},
      {"more segments than a batch has slots", 30000, 100, {256, 44}},
      {"more bytes than a batch holds", 280000, 1400, {186, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> read(c.size);
    for (size_t i = 0; i < read.size(); ++i) read[i] = uint8_t(i * 7 + i / 251);
    Endpoint from;
    from.family = 4, from.port = 51820;
    BatchPool pool(4);
    std::vector<Batch*> handed;
    Batch* b = nullptr;
    ASSERT_TRUE(deliver(read.data(), read.size(), c.segment, from, b, pool, [&](Batch* x) { handed.push_back(x); }));
    ASSERT_NE(b, nullptr);
    handed.push_back(b);
    std::vector<size_t> counts;
    std::vector<uint8_t> joined;
    for (Batch* x : handed) {
      counts.push_back(x->count);
      for (size_t i = 0; i < x->count; ++i) {
        EXPECT_EQ(x->packets[i].from.port, 51820);
        EXPECT_EQ(x->packets[i].len, c.segment ? std::min(c.segment, c.size - joined.size()) : c.size);
        joined.insert(joined.end(), x->at(x->packets[i]), x->at(x->packets[i]) + x->packets[i].len);
      }
      pool.release(x);
    }
    EXPECT_EQ(counts, c.batches);
    EXPECT_EQ(joined, read);
  }
}

TEST(DatagramCoalescing, DeliveringStopsWhenThePoolCloses) {
  BatchPool pool(1);
  std::vector<uint8_t> read(3000, 1);
  Batch* b = nullptr;
  pool.close();
  EXPECT_FALSE(deliver(read.data(), read.size(), 1000, Endpoint{}, b, pool, [](Batch*) { FAIL(); }));
  EXPECT_EQ(b, nullptr);
}

}  // namespace
}  // namespace wg::coalesce
