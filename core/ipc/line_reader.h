#pragma once
// Reads one message up to and including its line feed, in 4096-byte reads.
#include <string>

#include "ipc/ipc.h"

namespace ipc {

// The line without its line feed. An error when the data ends, the deadline passes or
// limit bytes (line feed included) go by before a line feed arrives. limit 0: no limit.
// firstByte, when earlier than deadline, is when the first byte must have come.
quarlo::Result<std::string> readLine(Conn& conn, platform::Deadline deadline, size_t limit,
                                     platform::Deadline firstByte = platform::Deadline::max());

}  // namespace ipc
