#pragma once
#include "quarlo/stop_signal.h"

namespace tunnel {
using quarlo::StopSignal;
}  // namespace tunnel
