#pragma once
// The userspace TCP/IP stack (lwIP) under the TUN inbound: it terminates the TCP connections
// the adapter's packets open, whatever address they were sent to, and hands each one over.
// lwIP keeps its state in globals, so one Stack exists at a time; it is driven from one
// thread only, the relay's, and never locked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "packet.h"
#include "quarlo/error.h"

struct tcp_pcb;
struct netif;
struct pbuf;

namespace proxy {

class Stack {
 public:
  // Packets the stack sends towards the adapter.
  using Output = std::function<void(const uint8_t* packet, size_t len)>;
  // A connection the stack accepted; false refuses it (the client gets a reset).
  using Accept = std::function<bool(tcp_pcb* pcb)>;

  static quarlo::Result<std::unique_ptr<Stack>> open(int mtu, Output output, Accept accept);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Feeds a TCP packet, parsed as p, to the stack (which keeps a copy of what it queues).
  void input(const uint8_t* packet, size_t len, const packet::Parsed& p);
  void runTimers();
  // Milliseconds until the next stack timer is due.
  uint32_t nextTimer() const;

  // The stack's callbacks land here.
  void deliver(const pbuf* p);
  bool accepted(tcp_pcb* pcb) { return accept_(pcb); }

 private:
  Stack(int mtu, Output output, Accept accept);
  void listen(uint16_t port);

  Output output_;
  Accept accept_;
  std::unique_ptr<netif> netif_;
  std::unordered_map<uint16_t, tcp_pcb*> listeners_;
  std::unique_ptr<uint8_t[]> flat_;  // an outgoing packet made contiguous
};

}  // namespace proxy
