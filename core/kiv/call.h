#pragma once
// One request to the service, starting the service first when nobody serves the channel.
#include <chrono>
#include <optional>

#include "ipc/ipc.h"

namespace kiv {

// The answer, or nothing with the last error set to the message for the user.
std::optional<ipc::Resp> call(const ipc::Req& req, std::chrono::milliseconds timeout);

}  // namespace kiv
