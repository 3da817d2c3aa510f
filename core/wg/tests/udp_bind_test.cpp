// The platform bind's reader between two namespaces: datagrams are read straight into the
// batches, joined runs are cut where they lie, small messages close their slot's gap, and a
// read that brings more datagrams than a batch lists carries the rest over to the next one.
// Every datagram must come out once, whole and in the order it was sent.
#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io.h"
#include "testkit.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

using namespace wgtest;

// Sends COUNT datagrams of SIZE bytes each from FD in one message the kernel cuts (COUNT > 1)
// or as one plain datagram; each starts with its number and is filled with it.
void sendRun(int fd, const sockaddr_in& to, uint32_t& seq, size_t size, size_t count) {
  int gso = count > 1 ? int(size) : 0;
  setsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso, sizeof gso);
  std::vector<uint8_t> run(size * count);
  for (size_t i = 0; i < count; ++i, ++seq) {
    std::memset(&run[i * size], int(seq & 0xff), size);
    std::memcpy(&run[i * size], &seq, sizeof seq);
  }
  ASSERT_EQ(ssize_t(run.size()),
            sendto(fd, run.data(), run.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

TEST(UdpBind, EveryDatagramOfMixedRunsArrivesOnceWholeAndInOrder) {
  NetnsPair net("u", 95);
  ASSERT_TRUE(net.ok());
  // Three batches: each of the two readers (IPv4, IPv6) holds one, and a read that overflows
  // its list takes the third. All are held until everything is queued, so the reads come
  // back full: a small datagram and three runs of tiny ones fill most of a batch's list, the
  // next runs overflow it, and a run of large datagrams stays where it was read.
  wg::BatchPool pool(3);
  wg::Batch* held[3] = {pool.tryAcquire(), pool.tryAcquire(), pool.tryAcquire()};
  std::mutex mu;
  std::vector<std::string> got;
  std::unique_ptr<wg::Bind> bind = wg::createPlatformBind(true);
  uint16_t port = 0;
  ASSERT_TRUE(inNamespace(net.b, [&] {
    auto r = bind->open(0, 0, pool, [&](wg::Batch* b) {
      {
        std::lock_guard lk(mu);
        for (size_t i = 0; i < b->count; ++i)
          got.emplace_back(reinterpret_cast<const char*>(b->at(b->packets[i])), b->packets[i].len);
      }
      pool.release(b);
    });
    ASSERT_TRUE(r.ok()) << r.error.text;
    port = r.value;
  }));
  int fd = -1;
  ASSERT_TRUE(inNamespace(net.a, [&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, net.ipB.c_str(), &to.sin_addr);

  uint32_t seq = 0;
  std::vector<size_t> sizes;
  auto queue = [&](size_t size, size_t count) {
    sendRun(fd, to, seq, size, count);
    sizes.insert(sizes.end(), count, size);
  };
  queue(100, 1);
  for (int i = 0; i < 6; ++i) queue(24, 64);
  queue(1400, 40);
  queue(60, 1);
  queue(1200, 2);
  for (wg::Batch* b : held) pool.release(b);

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return got.size() >= sizes.size();
  })) << "got " << got.size() << " of " << sizes.size();
  bind->close();
  close(fd);
  std::lock_guard lk(mu);
  ASSERT_EQ(sizes.size(), got.size());
  for (uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(sizes[i], got[i].size()) << "datagram " << i;
    uint32_t n;
    std::memcpy(&n, got[i].data(), sizeof n);
    ASSERT_EQ(i, n) << "out of order";
    EXPECT_EQ(std::string(got[i].size() - 4, char(i & 0xff)), got[i].substr(4)) << "datagram " << i;
  }
}

}  // namespace
