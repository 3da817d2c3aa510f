#pragma once
// One rtnetlink request at a time over a fresh socket: a change acknowledged by the kernel,
// or a dump whose messages are handed to a callback.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <functional>
#include <string>

#include "quarlo/error.h"

namespace platform::netlink {

// Builds one request in a buffer; the caller fills the family header and attributes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags);
  nlmsghdr* header() { return nlh_; }
  template <class T>
  T* body() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }

 private:
  alignas(nlmsghdr) char buf_[8192];
  nlmsghdr* nlh_;
};

// Calls fn for every attribute after the family header of size offset.
template <class Fn>
void forEachAttr(const nlmsghdr* nlh, size_t offset, Fn&& fn) {
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
    fn(a);
}

// Sends the request and waits for the acknowledgement; the kernel's refusal is its errno text.
quarlo::Error change(Request& req);
// Sends a dump request and calls each for every message until the dump ends.
quarlo::Error dump(Request& req, const std::function<void(const nlmsghdr*)>& each);

}  // namespace platform::netlink
