#pragma once
// The name a connection asks for, read from its first bytes: the Host header of an HTTP
// request or the server name of a TLS ClientHello.
#include <cstddef>
#include <cstdint>
#include <string>

namespace proxy::sniff {

enum class Status { needMore, found, none };

struct Outcome {
  Status status = Status::none;
  std::string protocol;  // "http" or "tls" when found
  std::string name;
};

// Enough of the first bytes to decide; more than this and the sniffer gives up.
inline constexpr size_t kMaxSniff = 4096;

Outcome http(const uint8_t* data, size_t len);
Outcome tls(const uint8_t* data, size_t len);

}  // namespace proxy::sniff
