// The device's adapter on Windows against wintun.dll, our stand-in for the driver's DLL beside
// the test (tests/wintun_double.cpp): the adapter made by name, packets from the system's ring
// into the device's batches in order, the device's writes into the send ring, and a full ring
// dropping rather than blocking.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "batch.h"
#include "io.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

struct Double {
  HMODULE dll = LoadLibraryW(L"wintun.dll");  // the same module the device loaded
  BOOL(*inject)(const BYTE*, DWORD) = reinterpret_cast<BOOL (*)(const BYTE*, DWORD)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "QuarloDoubleInject")));
  DWORD(*take)(BYTE*, DWORD) = reinterpret_cast<DWORD (*)(BYTE*, DWORD)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "QuarloDoubleTake")));
  void (*capacity)(DWORD) = reinterpret_cast<void (*)(DWORD)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "QuarloDoubleSendCapacity")));
  void (*counts)(int*, wchar_t*, wchar_t*, DWORD) = reinterpret_cast<void (*)(int*, wchar_t*, wchar_t*, DWORD)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "QuarloDoubleCounts")));
};

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<BYTE> packet(BYTE tag, size_t size) {
  std::vector<BYTE> p(size, tag);
  p[0] = 0x45;
  return p;
}

TEST(TunWindows, PacketsGoThroughTheDriversRingsBothWays) {
  auto made = createAdapter("quarlo", 1420);
  ASSERT_TRUE(made.ok()) << made.error.text;
  Double d;
  ASSERT_TRUE(d.inject && d.take && d.capacity && d.counts);
  int counts[4];
  wchar_t name[32], type[32];
  d.counts(counts, name, type, 32);
  EXPECT_EQ(std::wstring(name), L"quarlo");
  EXPECT_EQ(std::wstring(type), L"Quarlo");
  EXPECT_EQ(made.value->mtu(), 1420);
  EXPECT_GT(made.value->index(), 0) << "the LUID's interface index";

  auto& adapter = static_cast<PacketAdapter&>(*made.value);
  BatchPool pool(4);
  std::mutex mu;
  std::vector<std::vector<BYTE>> got;
  ASSERT_FALSE(adapter.start(pool, [&](Batch* b) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < b->count; ++i) got.emplace_back(b->at(b->packets[i]), b->at(b->packets[i]) + b->packets[i].len);
    pool.release(b);
  }));
  // The system's packets, in order, also more than one batch holds.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(d.inject(packet(BYTE(i), 60 + i).data(), 60 + i));
  ASSERT_TRUE(eventually(5s, [&] {
    std::lock_guard lock(mu);
    return got.size() == 300;
  }));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], packet(BYTE(i), 60 + i)) << i;

  // The device's packets into the send ring.
  auto one = packet(0xa1, 100), two = packet(0xa2, 1400);
  PacketRef refs[] = {{one.data(), one.size()}, {two.data(), two.size()}};
  adapter.write(refs);
  BYTE buf[2048];
  ASSERT_EQ(d.take(buf, sizeof buf), 100u);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 100), one);
  ASSERT_EQ(d.take(buf, sizeof buf), 1400u);
  EXPECT_EQ(d.take(buf, sizeof buf), 0u);
  // A full ring drops what does not fit and goes on.
  d.capacity(1);
  adapter.write(refs);
  EXPECT_EQ(d.take(buf, sizeof buf), 100u);
  EXPECT_EQ(d.take(buf, sizeof buf), 0u) << "the second did not fit";

  adapter.stop();
  d.counts(counts, name, type, 32);
  EXPECT_EQ(counts[2], 1);
  EXPECT_EQ(counts[3], 1) << "the session ended with stop";
  made.value.reset();
  d.counts(counts, name, type, 32);
  EXPECT_EQ(counts[1], 1) << "the adapter closed with the object";
}

}  // namespace
}  // namespace wg
