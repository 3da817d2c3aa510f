#include "pipeline.h"
#include "thread_name.h"

namespace wg {

void PeerQueue::push(Batch* b) {
  b->queue = this;
  b->next = nullptr;
  std::lock_guard lk(mu);
  if (tail)
    tail->next = b;
  else
    head = b;
  tail = b;
}

Pipeline::Pipeline(Stage outbound, Stage inbound, size_t ringSize)
    : out_(std::move(outbound)), in_(std::move(inbound)), ring_(ringSize ? ringSize : 1) {}

Pipeline::~Pipeline() { stop(); }

void Pipeline::start(size_t workers) {
  std::lock_guard lk(mu_);
  if (!workers_.empty()) return;
  stopping_ = false;
  for (size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this] {
      nameThisThread("wg-crypto");
      workerLoop();
    });
}

void Pipeline::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void Pipeline::dispatch(Batch* b) {
  // A few packets (acknowledgements, pings, keepalives) cost less to seal or open here than
  // handing them over costs, and their latency is what the other side's TCP waits on.
  // Their queue still keeps the order.
  if (b->count > kInlineMost) {
    std::unique_lock lk(mu_);
    // The ring holds every batch the pools can lend, so it is full only without workers.
    if (!workers_.empty() && size_ < ring_.size()) {
      ring_[(head_ + size_++) % ring_.size()] = b;
      bool wake = sleeping_ > 0;
      lk.unlock();
      if (wake) cv_.notify_one();
      return;
    }
  }
  (b->outbound ? out_ : in_).work(*b);
  finish(b);
}

void Pipeline::workerLoop() {
  for (;;) {
    Batch* b;
    {
      std::unique_lock lk(mu_);
      while (size_ == 0 && !stopping_) {
        ++sleeping_;
        cv_.wait(lk);
        --sleeping_;
      }
      if (size_ == 0) return;  // stopping, and nothing left to work off
      b = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
    try {
      (b->outbound ? out_ : in_).work(*b);
    } catch (...) {
      // A batch that cannot be worked on still has to leave its queue, or the peer stalls.
      for (size_t i = 0; i < b->count; ++i) b->packets[i].live = false;
    }
    finish(b);
  }
}

void Pipeline::finish(Batch* b) {
  const Stage& stage = b->outbound ? out_ : in_;
  PeerQueue& q = *b->queue;
  // The queue lives in the peer; delivering the last batch may drop the last other reference.
  std::shared_ptr<Peer> keep = b->peer;
  b->done.store(true);
  drain(q, stage);
}

void Pipeline::drain(PeerQueue& q, const Stage& stage) {
  for (;;) {
    // One thread at a time delivers for a queue; a batch finished meanwhile by another is
    // seen by the check after the turn is given back.
    if (q.delivering.exchange(true)) return;
    for (;;) {
      Batch* b;
      {
        std::lock_guard lk(q.mu);
        b = q.head;
        if (!b || !b->done.load()) break;
        q.head = b->next;
        if (!q.head) q.tail = nullptr;
      }
      try {
        stage.deliver(b);
      } catch (...) {
      }
    }
    q.delivering.store(false);
    std::lock_guard lk(q.mu);
    if (!q.head || !q.head->done.load()) return;
  }
}

}  // namespace wg
