/*
 * Turns an adapter name into its interface index; a failed lookup returns errno as the code.
 */
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "platform/adapter_lookup.h"

namespace platform {

quarlo::Result<int> findAdapter(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return quarlo::Error(name + ": " + std::strerror(errno), errno);
  return int(index);
}

}  // namespace platform
