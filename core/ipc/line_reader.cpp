/*
 * Gathers chunks from a connection until one holds a line feed, then returns the text before it;
 * Serve gets its request this way.
 */
#include "line_reader.h"

#include <algorithm>
#include <cstring>

namespace ipc {

quarlo::Result<std::string> readLine(Conn& conn, platform::Deadline deadline, size_t limit,
                                     platform::Deadline firstByte) {
  constexpr size_t kBuffer = 4096;
  std::string line;
  char buf[kBuffer];
  for (bool first = true;; first = false) {
    // A silent peer is dropped at the earlier deadline, while one that has begun sending gets the
    // full time.
    auto got = conn.readSome(buf, kBuffer, first ? std::min(deadline, firstByte) : deadline);
    if (!got.ok()) return got.error;
    if (got.value == 0) return quarlo::Error("канал службы: сообщение оборвалось до конца строки");
    const char* lf = static_cast<const char*>(memchr(buf, '\n', got.value));
    size_t take = lf ? static_cast<size_t>(lf - buf) : got.value;
    line.append(buf, take);
    // The line feed itself counts towards the limit: limit bytes without one are too many.
    if (limit && (lf ? line.size() + 1 > limit : line.size() >= limit)) {
      return quarlo::Error("канал службы: сообщение слишком длинное");
    }
    // Bytes read past the line feed are lost with buf, so a second message on the connection would
    // be missed.
    if (lf) return line;
  }
}

}  // namespace ipc
