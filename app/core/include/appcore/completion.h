#pragma once
// Asynchronous operations of the app finish through a callback on the UI thread, with the
// failure as a value. An empty Error means success.
#include <functional>

#include <quarlo/error.h>

namespace quarlo::app {

using Done = std::function<void(quarlo::Error)>;

}  // namespace quarlo::app
