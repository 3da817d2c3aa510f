/*
 * Looks up a network adapter by name and clears what may remain under that name: the link itself,
 * deleted over netlink, and its device's socket file.
 */
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netlink.h"
#include "platform/adapter_lookup.h"
#include "platform/leftovers.h"

namespace platform {

quarlo::Result<int> findAdapter(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  // Interface indexes start at 1, so 0 means the lookup failed.
  if (index == 0) return quarlo::Error(name + ": " + std::strerror(errno), errno);
  return int(index);
}

void removeLeftoverAdapter(const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return;
  netlink::Request req(RTM_DELLINK, 0);
  auto* ifi = req.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = int(index);
  netlink::change(req);
}

void removeStaleDeviceSocket(const std::string& adapter) {
  // Where the device serves its configuration (core/wg's config socket).
  const std::string path = "/var/run/wireguard/" + adapter + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A slash would lead outside the folder. The path also needs room for its NUL: sun_path holds
  // 108 bytes, 24 go to folder and suffix, so a name may have at most 83.
  if (adapter.empty() || adapter.find('/') != std::string::npos || path.size() >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  // Kept before close(), which may overwrite errno.
  const int why = errno;
  ::close(fd);
  // Only a socket file nobody listens on is a leftover; a live device keeps its own.
  if (!answered && why == ECONNREFUSED) ::unlink(path.c_str());
}

}  // namespace platform
