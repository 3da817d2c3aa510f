#pragma once
// Small helpers the test programs share (test_common.h), and on Linux a socket opened past the
// channel's checks.
#include <string>

#include "test_common.h"

namespace platform::testing {

// A stream connection to the Unix socket at path, without the client's owner check; -1 when
// it cannot connect.
int rawConnect(const std::string& path);
// Leaves a socket file at path that nobody listens on, as a killed server does; whether it could.
bool leaveStaleSocket(const std::string& path);
// Writes all of data, or stops quietly once the peer no longer takes it (dropping a client
// halfway is what some cases test).
void sendAll(int fd, const std::string& data);

}  // namespace platform::testing
