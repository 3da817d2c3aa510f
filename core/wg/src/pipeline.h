#pragma once
// Sealing and opening in parallel without reordering. Every peer keeps its batches in two
// queues, one per direction, in the order that must hold on the way out: the order of their
// counters when sending, the order they arrived in when receiving. Workers take batches from
// one bounded ring in any order; a finished batch leaves its queue only when all before it
// have, and whichever thread finds the head finished delivers every finished batch there.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "batch.h"

namespace wg {

struct PeerQueue {
  std::mutex mu;
  Batch* head = nullptr;
  Batch* tail = nullptr;
  std::atomic<bool> delivering{false};
  // B goes behind everything queued; the caller makes this order the one that must hold.
  void push(Batch* b);
};

class Pipeline {
 public:
  struct Stage {
    std::function<void(Batch&)> work;      // seal or open every packet of the batch
    std::function<void(Batch*)> deliver;   // send or write it, then release it
  };
  Pipeline(Stage outbound, Stage inbound, size_t ringSize);
  ~Pipeline();

  // Batches of at most this many packets are worked on by the thread that dispatches them.
  static constexpr size_t kInlineMost = 4;

  // workers == 0: every batch is worked on by the thread that dispatches it.
  void start(size_t workers);
  // Works off what is queued, then ends the workers.
  void stop();
  // Hands a batch already pushed to its queue (b->queue) to a worker.
  void dispatch(Batch* b);

 private:
  void workerLoop();
  void finish(Batch* b);
  void drain(PeerQueue& q, const Stage& stage);

  Stage out_, in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch*> ring_;
  size_t head_ = 0, size_ = 0;
  size_t sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace wg
