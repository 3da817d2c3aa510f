#pragma once
// The user ID as the server reads it from its command line.
#include <string>

#include "crypto/crypto.h"

namespace fallback_server {

// A UUID text (with or without dashes) as its 16 bytes.
bool userId(const std::string& text, proxy::crypto::Bytes& out);

}  // namespace fallback_server
