#pragma once
#include <Qt>

#include "frame_clocks.h"

namespace quarlo::look {

// Qt's application states in the painters' lifecycle terms: active is resumed, suspended is
// paused.
inline Lifecycle lifecycleFromQt(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return Lifecycle::Resumed;
    case Qt::ApplicationInactive: return Lifecycle::Inactive;
    case Qt::ApplicationHidden: return Lifecycle::Hidden;
    case Qt::ApplicationSuspended: return Lifecycle::Paused;
  }
  return Lifecycle::Detached;
}

}  // namespace quarlo::look
