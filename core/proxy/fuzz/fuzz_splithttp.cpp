// What the server of the alternative transport sends back: HTTP/2 frames, cut where the input
// chooses, into SplitHTTP's connection after two requests (streams 1 and 3) went out, both
// read in turn.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "splithttp.h"

namespace {

// The secured stream under SplitHTTP: takes every write, reads the fuzzer's bytes.
class FuzzStream final : public proxy::Stream {
 public:
  FuzzStream(const uint8_t* data, size_t size, size_t piece) : data_(data), left_(size), piece_(piece) {}
  int fd() const override { return -1; }
  proxy::Io handshake() override { return proxy::Io::ok; }
  proxy::IoResult read(uint8_t* buf, size_t cap) override {
    if (!left_) return {proxy::Io::closed};
    const size_t n = std::min({cap, piece_, left_});
    std::copy(data_, data_ + n, buf);
    data_ += n;
    left_ -= n;
    return {proxy::Io::ok, n};
  }
  proxy::IoResult write(const uint8_t*, size_t len) override { return {proxy::Io::ok, len}; }
  proxy::Io shutdownWrite() override { return proxy::Io::ok; }
  std::string error() const override { return "fuzz"; }

 private:
  const uint8_t* data_;
  size_t left_, piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  proxy::splithttp::Connection conn(std::make_unique<FuzzStream>(data + 1, size - 1, size_t(data[0]) + 1), "fuzz.test",
                                    "/x/");
  proxy::splithttp::Leg legs[2];
  for (auto& l : legs) conn.add(l);
  bool up = true;
  for (auto& l : legs) up = up && conn.handshake(l) == proxy::Io::ok;
  const uint8_t body[] = "uplink";
  if (up) conn.write(legs[0], body, sizeof body);
  size_t total = 0;
  bool open[2] = {up, up};
  for (int i = 0; i < 10000 && (open[0] || open[1]); ++i) {
    uint8_t buf[4096];
    const proxy::IoResult r = conn.read(legs[i % 2], buf, sizeof buf);
    if (r.status != proxy::Io::ok) {
      open[i % 2] = false;
      continue;
    }
    total += r.n;
    if (total > size) __builtin_trap();  // never more body than frames came in
  }
  for (auto& l : legs) conn.release(l);
  return 0;
}
