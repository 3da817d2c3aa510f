#pragma once
// An adapter another component created, found the way that component names it.
// Windows: the GUID is the MD5 digest of the name, its 16 bytes in order as the GUID's memory
// image (the rule the proxy core creates its adapter with), converted to the LUID.
// Linux: the interface of that name, its index.
#include <string>

#include "quarlo/error.h"

namespace platform {

quarlo::Result<int> findAdapter(const std::string& name);

}  // namespace platform
