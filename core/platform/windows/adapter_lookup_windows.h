#pragma once
// The adapter lookup on a given IP helper table, and the name-to-GUID rule it applies.
#include <string>

#include "ip_helper.h"
#include "quarlo/error.h"

namespace platform::win {

// The MD5 digest of name as the GUID's memory image; false when CNG has no MD5.
bool guidOfName(const std::string& name, GUID& out);
quarlo::Result<int> findAdapterOn(const IpHelper& ip, const std::string& name);

}  // namespace platform::win
