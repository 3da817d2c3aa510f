#pragma once
#include "quarlo/stop_signal.h"

namespace svc {
using quarlo::StopSignal;
}  // namespace svc
