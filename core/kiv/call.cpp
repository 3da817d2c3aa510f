/*
 * Passes a request to ipc::Call and turns any failure into a message in the last error.
 */
#include "call.h"

#include "last_error.h"
#include "messages.h"
#include "start_service.h"

namespace kiv {

std::optional<ipc::Resp> call(const ipc::Req& req, std::chrono::milliseconds timeout) {
  auto r = ipc::Call(req, timeout);
  // Only kNotRunning leads to a start and a single repeat; after a time-out the request may
  // already have reached the service.
  if (!r.ok() && r.error.code == ipc::kNotRunning) {
    if (quarlo::Error e = startService()) {
      setLastError(e.text);
      return std::nullopt;
    }
    r = ipc::Call(req, timeout);
  }
  if (!r.ok()) {
    setLastError(kNoAnswer);
    return std::nullopt;
  }
  return std::move(r.value);
}

}  // namespace kiv
