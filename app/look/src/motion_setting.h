#pragma once

namespace quarlo::look {

// Whether the user asked the system to turn animations off. The environment variable
// QUARLO_REDUCE_MOTION ("1" or "0") overrides the system for kiosks, screenshots and tests.
bool systemAnimationsDisabled();

}  // namespace quarlo::look
