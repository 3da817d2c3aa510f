#pragma once
// The connection state the screens show (Qt-free, so the screens' text rules can use it).

namespace quarlo::app {

enum class Link { off, connecting, on, stuck };

}  // namespace quarlo::app
