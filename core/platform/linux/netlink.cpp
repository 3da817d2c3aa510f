/*
 * Carries requests to the kernel through libmnl and waits for the answer. change() and dump() each
 * add the flag that decides how the kernel ends its reply, then share run(). That opens a socket,
 * numbers and sends the request, and reads until libmnl reports the end or an error. The socket
 * closes on every return path.
 */
#include "netlink.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::netlink {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

quarlo::Result<Socket> openSocket() {
  Socket s(mnl_socket_open(NETLINK_ROUTE));
  if (!s) return quarlo::Error(std::string("netlink: ") + std::strerror(errno));
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return quarlo::Error(std::string("netlink: ") + std::strerror(errno));
  return s;
}

struct DumpState {
  const std::function<void(const nlmsghdr*)>* each;
};

int onMessage(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (st->each) (*st->each)(nlh);
  return MNL_CB_OK;
}

quarlo::Error run(Request& req, const std::function<void(const nlmsghdr*)>* each) {
  auto sock = openSocket();
  if (!sock.ok()) return sock.error;
  nlmsghdr* nlh = req.header();
  static unsigned seq = 1;
  // mnl_cb_run matches replies against this number and portid. Threads share the counter, hence
  // the atomic add; the first request gets 2, the next 3.
  nlh->nlmsg_seq = __atomic_add_fetch(&seq, 1, __ATOMIC_RELAXED);
  unsigned portid = mnl_socket_get_portid(sock.value.get());
  if (mnl_socket_sendto(sock.value.get(), nlh, nlh->nlmsg_len) < 0)
    return quarlo::Error(std::string("netlink: ") + std::strerror(errno));
  std::vector<char> buf(32768);
  DumpState st{each};
  while (true) {
    ssize_t n = mnl_socket_recvfrom(sock.value.get(), buf.data(), buf.size());
    if (n < 0) return quarlo::Error(std::string("netlink: ") + std::strerror(errno));
    // An acknowledgement with error 0 or the end of a dump gives MNL_CB_STOP; a refusal sets errno
    // and gives MNL_CB_ERROR.
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, onMessage, &st);
    if (rc == MNL_CB_ERROR) return quarlo::Error(std::strerror(errno), errno);
    if (rc == MNL_CB_STOP) return {};
  }
}

}  // namespace

Request::Request(uint16_t type, uint16_t flags) {
  std::memset(buf_, 0, sizeof buf_);
  nlh_ = mnl_nlmsg_put_header(buf_);
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
}

quarlo::Error change(Request& req) {
  // Without this flag a successful change gets no reply, and run() would block in the receive.
  req.header()->nlmsg_flags |= NLM_F_ACK;
  return run(req, nullptr);
}

quarlo::Error dump(Request& req, const std::function<void(const nlmsghdr*)>& each) {
  req.header()->nlmsg_flags |= NLM_F_DUMP;
  return run(req, &each);
}

}  // namespace platform::netlink
