#include "stack.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace proxy {
namespace {

// Whether a Stack exists: lwIP has one set of globals per process.
std::mutex inUseMu;
bool inUse = false;

constexpr uint8_t kTcp = 6;

err_t output4(netif* n, pbuf* p, const ip4_addr_t*) {
  static_cast<Stack*>(n->state)->deliver(p);
  return ERR_OK;
}

err_t output6(netif* n, pbuf* p, const ip6_addr_t*) {
  static_cast<Stack*>(n->state)->deliver(p);
  return ERR_OK;
}

err_t initNetif(netif* n) {
  n->name[0] = 'q';
  n->name[1] = 't';
  n->output = output4;
  n->output_ip6 = output6;
  return ERR_OK;
}

err_t acceptCb(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  if (static_cast<Stack*>(arg)->accepted(pcb)) return ERR_OK;
  tcp_abort(pcb);
  return ERR_ABRT;
}

// Every pcb of this interface that the sessions have let go (closing, or in TIME-WAIT):
// nothing may outlive the stack and later speak on an interface with the same index.
void purge(u8_t index) {
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (bool again = true; again;) {
      again = false;
      for (tcp_pcb* pcb = *list; pcb; pcb = pcb->next) {
        if (pcb->netif_idx != index) continue;
        tcp_arg(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_abort(pcb);  // unlinks it, so the walk starts over
        again = true;
        break;
      }
    }
  }
}

}  // namespace

quarlo::Result<std::unique_ptr<Stack>> Stack::open(int mtu, Output output, Accept accept) {
  {
    std::lock_guard lock(inUseMu);
    if (inUse) return quarlo::Error("сетевой стек ядра уже занят другим экземпляром");
    inUse = true;
  }
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
  return std::unique_ptr<Stack>(new Stack(mtu, std::move(output), std::move(accept)));
}

Stack::Stack(int mtu, Output output, Accept accept)
    : output_(std::move(output)), accept_(std::move(accept)), netif_(std::make_unique<netif>()),
      flat_(new uint8_t[0x10000]) {
  std::memset(netif_.get(), 0, sizeof(netif));
  // The addresses are placeholders: input() points them at each packet's destination, which is
  // how the stack comes to accept connections to any address.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 198, 18, 0, 1);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  netif_add(netif_.get(), &addr, &mask, &gw, this, initNetif, ip_input);
  netif_->mtu = u16_t(mtu);
  ip6_addr_t addr6;
  ip6addr_aton("100::1", &addr6);
  netif_ip6_addr_set(netif_.get(), 0, &addr6);
  netif_ip6_addr_set_state(netif_.get(), 0, IP6_ADDR_PREFERRED);
  netif_set_up(netif_.get());
  netif_set_link_up(netif_.get());
  netif_set_default(netif_.get());
}

Stack::~Stack() {
  purge(netif_get_index(netif_.get()));
  for (auto& [port, pcb] : listeners_) tcp_close(pcb);
  listeners_.clear();
  netif_set_down(netif_.get());
  netif_remove(netif_.get());
  std::lock_guard lock(inUseMu);
  inUse = false;
}

void Stack::listen(uint16_t port) {
  if (listeners_.count(port)) return;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return;
  // Accepted connections share the port with the listener and inherit this.
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, netif_.get());
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_close(pcb);
    return;
  }
  tcp_pcb* listening = tcp_listen(pcb);
  if (!listening) {
    tcp_close(pcb);
    return;
  }
  tcp_arg(listening, this);
  tcp_accept(listening, acceptCb);
  listeners_[port] = listening;
}

void Stack::input(const uint8_t* packet, size_t len, const packet::Parsed& p) {
  // One piece where it fits a pbuf's length; a large IPv6 segment needs two.
  size_t first = std::min<size_t>(len, 0xFFFF);
  pbuf* buf = pbuf_alloc(PBUF_RAW, u16_t(first), PBUF_RAM);
  if (!buf) return;
  if (len > first) {
    pbuf* rest = pbuf_alloc(PBUF_RAW, u16_t(len - first), PBUF_RAM);
    if (!rest) {
      pbuf_free(buf);
      return;
    }
    pbuf_cat(buf, rest);
  }
  pbuf_take(buf, packet, u16_t(len > 0xFFFF ? 0xFFFF : len));
  if (len > first) pbuf_take_at(buf, packet + first, u16_t(len - first), u16_t(first));
  if (p.dst.addr.v4()) {
    std::memcpy(&ip_2_ip4(&netif_->ip_addr)->addr, p.dst.addr.bytes.data(), 4);
  } else {
    std::memcpy(ip_2_ip6(&netif_->ip6_addr[0])->addr, p.dst.addr.bytes.data(), 16);
  }
  if (p.syn) listen(p.dst.port);
  netif_->input(buf, netif_.get());  // takes the buffer in every case
}

void Stack::runTimers() { sys_check_timeouts(); }

uint32_t Stack::nextTimer() const { return sys_timeouts_sleeptime(); }

void Stack::deliver(const pbuf* p) {
  const uint8_t* data;
  if (p->next == nullptr) {
    data = static_cast<const uint8_t*>(p->payload);
  } else {
    pbuf_copy_partial(p, flat_.get(), p->tot_len, 0);
    data = flat_.get();
  }
  size_t len = p->tot_len;
  if (len < 20) return;
  // Only TCP leaves: the stack's own chatter (router solicitations, group reports) has no
  // business on the adapter.
  uint8_t proto = (data[0] >> 4) == 4 ? data[9] : (data[0] >> 4) == 6 && len >= 40 ? data[6] : 0;
  if (proto != kTcp) return;
  output_(data, len);
}

}  // namespace proxy
