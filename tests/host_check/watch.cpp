// Listens to the host's own kernel while the tests run: every nftables commit (its generation
// names the committing process), every route change a process asked for, and every change of
// the resolver file. Nothing here changes the host.
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "host_check.h"

namespace hostcheck {
namespace {

struct MnlSocket {
  mnl_socket* s = nullptr;
  ~MnlSocket() {
    if (s) mnl_socket_close(s);
  }
};

bool open(MnlSocket& sock, int bus, unsigned groups, int extraGroup) {
  sock.s = mnl_socket_open(bus);
  if (!sock.s || mnl_socket_bind(sock.s, groups, 0) != 0) return false;
  if (extraGroup && mnl_socket_setsockopt(sock.s, NETLINK_ADD_MEMBERSHIP, &extraGroup, sizeof extraGroup) != 0)
    return false;
  // A burst must not overflow the queue: a lost event could be ours.
  int size = 4 << 20;
  setsockopt(mnl_socket_get_fd(sock.s), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return true;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

std::string exeOf(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

template <class F>
void forEachAttr(const nlmsghdr* nlh, size_t header, F f) {
  const auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, header));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

struct Context {
  pid_t runner;
  std::string buildDir;
  const std::function<void(const std::string&)>& line;
};

std::string by(pid_t pid, const Context& c, const std::string& name = "") {
  std::string who = std::to_string(pid);
  if (!name.empty()) who += " (" + name + ")";
  return std::string(originName(originOf(pid, c.runner, c.buildDir))) + " by " + who;
}

int onNftables(const nlmsghdr* nlh, void* data) {
  auto& c = *static_cast<Context*>(data);
  if ((nlh->nlmsg_type & 0xff) != NFT_MSG_NEWGEN) return MNL_CB_OK;
  uint32_t gen = 0, pid = 0;
  std::string name;
  forEachAttr(nlh, sizeof(nfgenmsg), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case NFTA_GEN_ID: gen = ntohl(mnl_attr_get_u32(a)); break;
      case NFTA_GEN_PROC_PID: pid = ntohl(mnl_attr_get_u32(a)); break;
      case NFTA_GEN_PROC_NAME: name = mnl_attr_get_str(a); break;
      default: break;
    }
  });
  c.line("nftables " + by(static_cast<pid_t>(pid), c, name) + ": generation " + std::to_string(gen));
  return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
  auto& c = *static_cast<Context*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return MNL_CB_OK;
  // Port 0 is the kernel's own upkeep (addresses, links, router adverts); a lasting change of
  // that kind shows in the routes compared before and after.
  if (nlh->nlmsg_pid == 0) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  char dst[INET6_ADDRSTRLEN] = "default";
  forEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
    if (mnl_attr_get_type(a) == RTA_DST) inet_ntop(rtm->rtm_family, mnl_attr_get_payload(a), dst, sizeof dst);
  });
  // A netlink port is the process ID of the first socket a process opens, as ip and libmnl bind.
  c.line(std::string("route ") + by(static_cast<pid_t>(nlh->nlmsg_pid), c) + ": " +
         (nlh->nlmsg_type == RTM_NEWROUTE ? "new " : "del ") + dst + "/" + std::to_string(rtm->rtm_dst_len));
  return MNL_CB_OK;
}

void drain(MnlSocket& sock, mnl_cb_t cb, Context& c, const char* kind) {
  char buf[MNL_SOCKET_BUFFER_SIZE * 4];
  for (;;) {
    ssize_t n = ::recv(mnl_socket_get_fd(sock.s), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) {
      c.line(std::string(kind) + " unknown: events lost");
      continue;
    }
    if (n <= 0) return;
    mnl_cb_run(buf, static_cast<size_t>(n), 0, 0, cb, &c);
  }
}

}  // namespace

const char* originName(Origin o) {
  switch (o) {
    case Origin::ours: return "ours";
    case Origin::foreign: return "foreign";
    case Origin::unknown: break;
  }
  return "unknown";
}

Origin originOf(pid_t pid, pid_t runner, const std::string& buildDir) {
  if (pid <= 0) return Origin::unknown;
  pid_t p = pid;
  for (int depth = 0; depth < 128 && p > 1; ++depth) {
    if (p == runner) return Origin::ours;
    if (exeOf(p).rfind(buildDir + "/", 0) == 0) return Origin::ours;
    pid_t parent = parentOf(p);
    if (parent < 0) return Origin::unknown;  // gone before it could be told apart
    p = parent;
  }
  return Origin::foreign;
}

void watchHost(pid_t runner, const std::string& buildDir, const std::function<void(const std::string&)>& line,
               const std::function<bool()>& stop, const std::function<void()>& ready) {
  Context c{runner, buildDir, line};
  MnlSocket nft, route;
  if (!open(nft, NETLINK_NETFILTER, 0, NFNLGRP_NFTABLES)) line("nftables unknown: cannot listen");
  if (!open(route, NETLINK_ROUTE, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, 0)) line("route unknown: cannot listen");

  int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
  // The name in /etc, and the file it leads to when it is a link (a resolver's stub file).
  inotify_add_watch(notify, "/etc", changes);
  char real[PATH_MAX];
  if (::realpath("/etc/resolv.conf", real)) inotify_add_watch(notify, real, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
  ready();

  while (!stop()) {
    pollfd p[3] = {{nft.s ? mnl_socket_get_fd(nft.s) : -1, POLLIN, 0},
                   {route.s ? mnl_socket_get_fd(route.s) : -1, POLLIN, 0},
                   {notify, POLLIN, 0}};
    if (::poll(p, 3, 1000) <= 0) continue;
    if (p[0].revents) drain(nft, onNftables, c, "nftables");
    if (p[1].revents) drain(route, onRoute, c, "route");
    if (p[2].revents) {
      alignas(inotify_event) char buf[4096];
      ssize_t n;
      while ((n = ::read(notify, buf, sizeof buf)) > 0) {
        for (char* at = buf; at < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(at);
          at += sizeof(inotify_event) + ev->len;
          // In /etc only the resolver file counts; the watch on the file itself has no name.
          if (ev->len > 0 && std::strcmp(ev->name, "resolv.conf") != 0) continue;
          // The file system does not say who wrote: nobody else writes it on a test machine.
          line("resolv.conf unknown: changed (mask 0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", ev->mask);
            return std::string(hex);
          }() + ")");
        }
      }
    }
  }
  if (notify >= 0) ::close(notify);
}

}  // namespace hostcheck
