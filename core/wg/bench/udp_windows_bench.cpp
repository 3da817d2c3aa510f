// Datagrams per second through the Windows bind on loopback: one bind sends runs of 64
// datagrams of 1420 bytes (what a full tunnel sends), another reads them into batches.
// Prints what left, what arrived, and the rates; bounded by a datagram count and a deadline.
//   wg_udp_windows_bench [datagrams] [size]
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "io.h"
#include "udp_windows.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1420;
  wg::BatchPool txPool(2), rxPool(16);
  std::atomic<size_t> received{0};
  auto tx = wg::createPlatformBind(), rx = wg::createPlatformBind();
  auto txPort = tx->open(0, 0, txPool, [&](wg::Batch* b) { txPool.release(b); });
  auto rxPort = rx->open(0, 0, rxPool, [&](wg::Batch* b) {
    received += b->count;
    rxPool.release(b);
  });
  if (!txPort.ok() || !rxPort.ok()) {
    std::fprintf(stderr, "open: %s%s\n", txPort.error.text.c_str(), rxPort.error.text.c_str());
    return 1;
  }
  const wg::UdpCoalescing c = wg::coalescingOf(*tx);
  std::printf("coalescing: send %s (%d), receive %s (%d)\n", c.send ? "on" : "off", c.sendRefused,
              c.receive ? "on" : "off", c.receiveRefused);
  std::vector<uint8_t> bytes(size * 64, 0x5a);
  std::vector<wg::PacketRef> run;
  for (size_t i = 0; i < 64; ++i) run.push_back({bytes.data() + i * size, size});
  wg::Endpoint to;
  to.family = 4;
  wg::parseAddress("127.0.0.1", to.addr);
  to.port = rxPort.value;

  const auto start = steady_clock::now();
  size_t sent = 0;
  while (sent < total) sent += tx->send(to, run) / size;
  const double sendSeconds = duration<double>(steady_clock::now() - start).count();
  // Whatever is still on its way, until nothing more comes for 200 ms (or 10 s in all).
  size_t last = 0;
  auto lastChange = steady_clock::now();
  while (received < sent && steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
    if (received != last) last = received, lastChange = steady_clock::now();
    else if (steady_clock::now() - lastChange > 200ms) break;
  }
  const double seconds = duration<double>(lastChange - start).count();
  std::printf("sent %zu datagrams of %zu bytes in %.3f s: %.0f per second\n", sent, size, sendSeconds, sent / sendSeconds);
  std::printf("received %zu (%.1f%%) in %.3f s: %.0f per second\n", size_t(received), 100.0 * received / sent, seconds,
              received / seconds);
  rx->close();
  tx->close();
  return 0;
}
