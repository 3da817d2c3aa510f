// The probe's reading of the check host's answer: what counts, and that it stops at the body's
// end instead of waiting out the deadline on a server that keeps the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "probe_answer.h"

namespace tunnel {
namespace {

// Hands out the bytes in pieces; asking for more after them is counted and fails, as a
// server that keeps the connection open would leave the reader waiting.
class Answer : public proxy::Connection {
 public:
  Answer(std::string bytes, size_t piece, bool closes) : bytes_(std::move(bytes)), piece_(piece), closes_(closes) {}
  quarlo::Error write(const void*, size_t, proxy::Deadline) override { return {}; }
  quarlo::Result<size_t> read(void* buf, size_t cap, proxy::Deadline) override {
    if (at_ == bytes_.size()) {
      ++readsPastEnd;
      if (closes_) return size_t(0);
      return quarlo::Error{"timed out"};
    }
    size_t n = std::min({cap, piece_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  int readsPastEnd = 0;

 private:
  std::string bytes_;
  size_t at_ = 0;
  size_t piece_;
  bool closes_;
};

TEST(ReadProbeAnswer, CountsAnyHttpAnswerAndStopsAtItsEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closes;        // the far end closes after the bytes (else it keeps the connection)
    bool answered;
    int readsPastEnd;   // 0: the reader knew where the answer ended
  };
  const std::string big(40000, 'x');
  const Case cases[] = {
      {"no content", "HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n", false, true, 0},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, true, 0},
      {"length, any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  5 \r\n\r\nhello", false, true, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, true, 0},
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, true, 0},
      {"until close", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nmoved", true, true, 1},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true, true, 1},
      {"not http", "SSH-2.0-x\r\n\r\n", true, false, 0},
      {"status line too short", "HTTP/1.1\r\n\r\n", true, false, 0},
      {"closed before the head", "HTTP/1.1 204 No Content\r\n", true, false, 1},
      {"silent before the head", "HTTP/1.1 204", false, false, 1},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", true, false, 0},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Answer conn(c.bytes, piece, c.closes);
      EXPECT_EQ(readProbeAnswer(conn, proxy::Deadline::max()), c.answered);
      EXPECT_EQ(conn.readsPastEnd, c.readsPastEnd);
    }
  }
}

}  // namespace
}  // namespace tunnel
