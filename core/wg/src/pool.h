#pragma once
// Buffers for packets that wait for a session come from one bounded pool: the data path never
// allocates once a buffer has been used, and a flood can exhaust the pool (packets are then
// dropped) but not the memory. A buffer's memory is taken on its first use, so an idle
// device holds none of it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wg {

struct Buffer {
  size_t len = 0;
  uint8_t* data = nullptr;
};

class BufferPool {
 public:
  BufferPool(size_t count, size_t size) : size_(size), storage_(count), buffers_(count) {
    free_.reserve(count);
    for (size_t i = count; i-- > 0;) free_.push_back(i);
  }
  size_t bufferSize() const { return size_; }
  // nullptr when every buffer is in use.
  Buffer* acquire() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return nullptr;
    size_t i = free_.back();
    if (!storage_[i]) {
      storage_[i].reset(new (std::nothrow) uint8_t[size_]);  // not zeroed: written before read
      if (!storage_[i]) return nullptr;
      buffers_[i].data = storage_[i].get();
    }
    free_.pop_back();
    buffers_[i].len = 0;
    return &buffers_[i];
  }
  void release(Buffer* b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    free_.push_back(size_t(b - buffers_.data()));
  }

 private:
  size_t size_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<Buffer> buffers_;
  std::mutex mu_;
  std::vector<size_t> free_;  // indexes; the most recently used first, so few buffers get touched
};

}  // namespace wg
