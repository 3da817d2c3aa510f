#pragma once
// The probe's reading of the check host's HTTP answer, apart from the probe so the fuzz
// target and the tests feed it any bytes.
#include "proxy/instance.h"

namespace tunnel {

// Reads one HTTP/1.x answer from conn: its head (at most 16 KiB), then its body to its end
// (Content-Length, the last chunk, or the far end closing), so the connection closes clean.
// True when a status line and headers arrived before the deadline, whatever the status; a
// body cut short still counts, since an answer came.
bool readProbeAnswer(proxy::Connection& conn, proxy::Deadline deadline);

}  // namespace tunnel
