// The adapter on Windows: the driver's adapter "quarlo" through its DLL, one session whose
// receive ring a reader thread empties into batches (waiting on the ring's event and on our
// stop event), and writes that go into the send ring one packet at a time. A full send ring
// drops the packet, as a full queue of a network card would. The adapter goes when it closes.
#include <iphlpapi.h>

#include <cstring>
#include <thread>

#include "io.h"
#include "thread_name.h"
#include "wintun_api.h"

namespace wg {
namespace {

constexpr DWORD kRingCapacity = 0x400000;  // 4 MiB each way
constexpr wchar_t kTunnelType[] = L"Quarlo";

class WintunAdapter : public PacketAdapter {
 public:
  WintunAdapter(const wintun::Api& api, wintun::Adapter adapter, std::string name, int mtu, int index)
      : api_(api), adapter_(adapter), name_(std::move(name)), mtu_(mtu), index_(index) {}
  ~WintunAdapter() override {
    stop();
    api_.closeAdapter(adapter_);
  }
  std::string name() const override { return name_; }
  int index() const override { return index_; }
  int mtu() const override { return mtu_; }

  quarlo::Error start(BatchPool& pool, Receive onPackets) override {
    if (session_) return {};
    session_ = api_.startSession(adapter_, kRingCapacity);
    if (!session_) return quarlo::Error("сетевой адаптер: сеанс не открылся", static_cast<int>(GetLastError()));
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    reader_ = std::thread([this, &pool, onPackets] {
      nameThisThread("wg-tun");
      readLoop(pool, onPackets);
    });
    return {};
  }

  void stop() override {
    if (!session_) return;
    SetEvent(stop_);
    reader_.join();
    CloseHandle(stop_);
    api_.endSession(session_);
    session_ = nullptr;
  }

  void write(std::span<PacketRef> packets) override {
    if (!session_) return;
    for (const PacketRef& p : packets) {
      BYTE* slot = api_.allocateSendPacket(session_, static_cast<DWORD>(p.len));
      if (!slot) continue;  // the ring is full (or the packet too big): dropped
      std::memcpy(slot, p.data, p.len);
      api_.sendPacket(session_, slot);
    }
  }

 private:
  void readLoop(BatchPool& pool, const Receive& onPackets) {
    const HANDLE wait[2] = {api_.getReadWaitEvent(session_), stop_};
    Batch* b = nullptr;
    for (;;) {
      if (!b && !(b = pool.acquire())) return;  // the pool closed: the device is going
      DWORD size = 0;
      BYTE* packet = api_.receivePacket(session_, &size);
      if (packet) {
        const bool fits = b->append(packet, size);
        if (!fits && b->count > 0) {
          onPackets(b);  // this batch is full: the packet starts the next
          b = pool.acquire();
          if (!b) {
            api_.releaseReceivePacket(session_, packet);
            return;
          }
          b->append(packet, size);
        }
        api_.releaseReceivePacket(session_, packet);
        if (b->full()) {
          onPackets(b);
          b = nullptr;
        }
        continue;
      }
      const DWORD why = GetLastError();
      if (b->count > 0) {  // what the ring held is handed over before waiting
        onPackets(b);
        b = nullptr;
      }
      if (why != ERROR_NO_MORE_ITEMS) break;  // the session ended (the adapter went)
      if (WaitForMultipleObjects(2, wait, FALSE, INFINITE) != WAIT_OBJECT_0) break;
    }
    if (b) pool.release(b);
  }

  const wintun::Api& api_;
  wintun::Adapter adapter_;
  std::string name_;
  int mtu_, index_;
  wintun::Session session_ = nullptr;
  HANDLE stop_ = nullptr;
  std::thread reader_;
};

}  // namespace

quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu, AdapterOptions) {
  std::string why;
  const wintun::Api* api = wintun::load(&why);
  if (!api) return quarlo::Error("сетевой адаптер: " + why);
  std::wstring wide(name.begin(), name.end());  // adapter names are plain ASCII
  // No requested GUID: the driver picks one.
  wintun::Adapter adapter = api->createAdapter(wide.c_str(), kTunnelType, nullptr);
  if (!adapter) return quarlo::Error("сетевой адаптер " + name + " не создан", static_cast<int>(GetLastError()));
  NET_LUID luid{};
  api->getAdapterLuid(adapter, &luid);
  NET_IFINDEX index = 0;
  if (DWORD e = ConvertInterfaceLuidToIndex(&luid, &index)) {
    api->closeAdapter(adapter);
    return quarlo::Error("сетевой адаптер " + name + ": номер не найден", static_cast<int>(e));
  }
  return std::unique_ptr<Adapter>(new WintunAdapter(*api, adapter, name, mtu, static_cast<int>(index)));
}

quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu) {
  return createAdapter(name, mtu, AdapterOptions{});
}

}  // namespace wg
