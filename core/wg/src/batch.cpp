/*
 * Fills batches with packets and recycles the batches through a bounded pool. A batch leaves by
 * acquire() or tryAcquire() and comes back by release(), which resets it and wakes one waiter; the
 * last one returned is handed out first. Buffers are freed only with the pool, so no batch may
 * still be in use then.
 */
#include "batch.h"

#include <cstring>

#include "keypair.h"
#include "peer.h"

namespace wg {

bool Batch::append(const uint8_t* bytes, size_t len, size_t head, size_t tail) {
  uint8_t* at = reserve(len, head, tail);
  if (!at) return false;
  if (len) std::memcpy(at, bytes, len);
  commit(len, tail);
  return true;
}

void Batch::clear() {
  used = reservedAt = count = 0;
  peer.reset();
  keypair.reset();
  firstCounter = 0;
  header = 0;
  mtu = 0;
  wireBytes = 0;
  outbound = false;
  queue = nullptr;
  done.store(false, std::memory_order_relaxed);
  next = nullptr;
}

BatchPool::BatchPool(size_t maxBatches) : max_(maxBatches) {}

BatchPool::~BatchPool() {
  for (auto& b : all_) delete[] b->data;
}

Batch* BatchPool::takeLocked() {
  if (closed_) return nullptr;
  if (!free_.empty()) {
    Batch* b = free_.back();
    free_.pop_back();
    return b;
  }
  // At the limit the caller gets nullptr, and acquire() turns that into a wait.
  if (all_.size() == max_) return nullptr;
  auto b = std::make_unique<Batch>();
  b->data = new (std::nothrow) uint8_t[Batch::kBytes];  // not zeroed: written before read
  if (!b->data) return nullptr;
  all_.push_back(std::move(b));
  return all_.back().get();
}

Batch* BatchPool::acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (Batch* b = takeLocked()) return b;
    if (closed_) return nullptr;
    cv_.wait(lk);
  }
}

Batch* BatchPool::tryAcquire() {
  std::lock_guard lk(mu_);
  return takeLocked();
}

void BatchPool::release(Batch* b) {
  if (!b) return;
  // Reset before locking, because dropping the last reference to a peer or keypair runs its
  // destructor.
  b->clear();
  {
    std::lock_guard lk(mu_);
    free_.push_back(b);
  }
  cv_.notify_one();
}

void BatchPool::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void BatchPool::reopen() {
  std::lock_guard lk(mu_);
  closed_ = false;
}

}  // namespace wg
