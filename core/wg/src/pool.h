#pragma once
// Packet buffers come from one bounded pool made at start: the data path never allocates, and
// a flood can exhaust the pool (packets are then dropped) but not the memory.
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
  BufferPool(size_t count, size_t size) : size_(size), storage_(count * size), buffers_(count) {
    free_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      buffers_[i].data = storage_.data() + i * size;
      free_.push_back(&buffers_[i]);
    }
  }
  size_t bufferSize() const { return size_; }
  // nullptr when every buffer is in use.
  Buffer* acquire() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return nullptr;
    Buffer* b = free_.back();
    free_.pop_back();
    b->len = 0;
    return b;
  }
  void release(Buffer* b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    free_.push_back(b);
  }

 private:
  size_t size_;
  std::vector<uint8_t> storage_;
  std::vector<Buffer> buffers_;
  std::mutex mu_;
  std::vector<Buffer*> free_;
};

}  // namespace wg
