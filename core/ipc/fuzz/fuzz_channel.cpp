// What a local client writes to the service, delivered in reads of arbitrary sizes: the answer
// must depend only on the bytes up to the first line feed (never on how they were cut), a line
// over the limit or without an end gets no answer, and an answer is always exactly one line,
// whatever texts the handler puts into it.
//
// Input: byte 0 flags, bytes 1-3 the seed of the read sizes, the rest the stream.
//   flags bit 0: the stream ends in a read error (the deadline) instead of the peer's close
//   flags bit 1: the handler throws
//   flags bit 2: blanks in front make the first line 1 to 3 bytes longer than the limit (the
//                lines the limit lets through are the unit test's: decoding a whole
//                mebibyte each time would slow the search to a crawl)
//   flags bit 3: reads of up to 4096 bytes instead of up to 16 (always so when padded)
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "ipc/ipc.h"
#include "line_reader.h"

namespace {

constexpr uint32_t kPeerPid = 4242;

// A connection that hands out the stream in pieces whose sizes come from the seed.
class CutStream : public ipc::Conn {
 public:
  CutStream(std::string_view data, uint32_t seed, size_t maxRead, bool endsInError)
      : data_(data), state_(seed | 1), maxRead_(maxRead), endsInError_(endsInError) {}

  quarlo::Result<size_t> readSome(char* buf, size_t n, platform::Deadline) override {
    if (pos_ == data_.size()) {
      if (endsInError_) return quarlo::Error("deadline", 110);
      return size_t{0};
    }
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    size_t take = std::min({n, data_.size() - pos_, size_t(1 + state_ % maxRead_)});
    memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  quarlo::Error writeAll(std::string_view data, platform::Deadline) override {
    written.append(data);
    return {};
  }
  uint32_t peerPid() override { return kPeerPid; }
  quarlo::Error peerIsSystem() override { return {}; }
  void shutdown() override {}

  std::string written;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t state_;
  size_t maxRead_;
  bool endsInError_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameReq(const ipc::Req& a, const ipc::Req& b) {
  return a.cmd == b.cmd && a.conf == b.conf && a.ports == b.ports && a.fb == b.fb;
}

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const uint32_t seed = uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  std::string stream(reinterpret_cast<const char*>(data + 4), size - 4);
  const bool endsInError = flags & 1, handlerThrows = flags & 2;
  const size_t maxRead = flags & 12 ? 4096 : 16;

  if (flags & 4) {
    const size_t lf = stream.find('\n');
    const size_t lineSize = (lf == std::string::npos ? stream.size() : lf) + 1;
    const size_t wanted = ipc::kMaxRequest + 1 + ((flags >> 6) % 3);
    if (lineSize < wanted) stream.insert(0, wanted - lineSize, ' ');
  }

  // What the answer must be, from the whole stream at once.
  const size_t lf = stream.find('\n');
  std::optional<ipc::Req> expected;
  if (lf != std::string::npos && lf + 1 <= ipc::kMaxRequest) {
    auto req = ipc::decodeReq(stream.substr(0, lf));
    if (req.ok()) {
      expected = req.value;
      // The wire form of a decoded request decodes to the same request.
      auto again = ipc::decodeReq(ipc::encodeReq(req.value));
      check(again.ok() && sameReq(again.value, req.value));
    }
  }
  // Whatever follows the line feed (any bytes at all) goes back in the answer.
  const std::string tail = lf == std::string::npos ? std::string() : stream.substr(lf + 1, 512);

  std::optional<ipc::Req> seen;
  ipc::Resp resp;
  CutStream conn(stream, seed, maxRead, endsInError);
  ipc::Serve(conn, [&](ipc::Req req) {
    check(!seen);
    seen = req;
    if (handlerThrows) throw std::runtime_error("handler failed");
    resp.error = req.cmd;
    resp.stats = req.conf;
    resp.last = req.fb;
    resp.upd = tail;
    return resp;
  });

  check(seen.has_value() == expected.has_value());
  if (!seen || handlerThrows) {
    check(conn.written.empty());
  } else {
    check(sameReq(*seen, *expected) && seen->pid == kPeerPid);
    // One line: a single line feed, at the end.
    check(!conn.written.empty() && conn.written.find('\n') == conn.written.size() - 1);
    check(conn.written == ipc::encodeResp(resp) + "\n");
    auto back = ipc::decodeResp(conn.written.substr(0, conn.written.size() - 1));
    check(back.ok());
    check(back.value.error == resp.error && back.value.stats == resp.stats && back.value.last == resp.last);
    check(back.value.upd == resp.upd || !validUtf8(resp.upd));
  }

  // The client's reader (no limit) and a small limit on the same stream, cut the same way.
  if (stream.size() <= 65536) {
    CutStream client(stream, seed, maxRead, endsInError);
    auto line = ipc::readLine(client, {}, 0);
    check(line.ok() == (lf != std::string::npos));
    if (line.ok()) check(line.value == stream.substr(0, lf));

    const size_t limit = 1 + seed % 64;
    CutStream bounded(stream, seed, maxRead, endsInError);
    auto small = ipc::readLine(bounded, {}, limit);
    check(small.ok() == (lf != std::string::npos && lf + 1 <= limit));
    if (small.ok()) check(small.value == stream.substr(0, lf));
  }
  return 0;
}
