#pragma once
// The virtual adapter the inbound captures traffic on, and the wait for readiness of the
// adapter and the server connections in one place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarlo/error.h"

namespace proxy {

// Largest packet a read gives: a whole segment the kernel has not cut up, where it hands those over.
inline constexpr size_t kMaxPacket = 0x10000 + 64;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual int fd() const = 0;
  // One packet into buf (kMaxPacket bytes), checksums complete; 0 when none is waiting, -1
  // when the adapter is gone.
  virtual long read(uint8_t* buf, size_t cap) = 0;
  // Queues the packet, perhaps joined with the ones before it until flush(); false when it is
  // dropped, as a link drops.
  virtual bool write(const uint8_t* packet, size_t len) = 0;
  // Sends what write() held back; the relay calls it before it waits.
  virtual void flush() = 0;
};

// Creates the adapter NAME with MTU and brings its link up; closing removes it.
quarlo::Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, int mtu);

enum : uint32_t { kReadable = 1, kWritable = 2 };

class Poller {
 public:
  struct Event {
    uint64_t key = 0;
    uint32_t ready = 0;  // kReadable | kWritable; errors and hang-ups count as both
  };
  virtual ~Poller() = default;
  // interest 0 keeps the descriptor registered without waking for it.
  virtual quarlo::Error watch(int fd, uint32_t interest, uint64_t key) = 0;
  virtual void change(int fd, uint32_t interest, uint64_t key) = 0;
  virtual void forget(int fd) = 0;
  // Events into out (at most max), waiting at most timeoutMs; a wake() ends the wait early.
  virtual int wait(Event* out, int max, int timeoutMs) = 0;
  // Safe from any thread.
  virtual void wake() = 0;
};

quarlo::Result<std::unique_ptr<Poller>> createPoller();

// A descriptor that turns readable when raised from any thread and stays so until cleared:
// how a stream learns that another thread moved it forward.
class Signal {
 public:
  virtual ~Signal() = default;
  virtual int fd() const = 0;
  virtual void raise() = 0;
  virtual void clear() = 0;
};

quarlo::Result<std::unique_ptr<Signal>> createSignal();

}  // namespace proxy
