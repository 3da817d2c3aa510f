// Any bytes as the check host's answer, handed to the probe in pieces whose sizes the input's
// first byte chooses; the reader must end (on its own or at the far end's close), never read
// past what it was given, and count only what begins like an HTTP/1.x answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "probe_answer.h"

namespace {

class Answer : public proxy::Connection {
 public:
  Answer(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  quarlo::Error write(const void*, size_t, proxy::Deadline) override { return {}; }
  quarlo::Result<size_t> read(void* buf, size_t cap, proxy::Deadline) override {
    // After the far end's close a reader that asks again is looping on it.
    if (bytes_.empty() && closedReads_++ > 0) __builtin_trap();
    size_t n = std::min({cap, piece_, bytes_.size()});
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
  int closedReads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 1..256 bytes a read, or whole reads of 4 KiB for the top values.
  const size_t piece = data[0] >= 0xF0 ? 4096 : size_t(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Answer conn(bytes, piece);
  const bool answered = tunnel::readProbeAnswer(conn, proxy::Deadline::max());
  const bool looksLikeHttp = bytes.starts_with("HTTP/1.") && bytes.find("\r\n\r\n") != std::string_view::npos;
  if (answered && !looksLikeHttp) __builtin_trap();
  // A short, well-formed head is always an answer, however the pieces fall.
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (bytes.starts_with("HTTP/1.1 ") && headEnd != std::string_view::npos && headEnd >= 10 && headEnd < 8192 &&
      !answered)
    __builtin_trap();
  return 0;
}
