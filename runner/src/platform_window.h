#pragma once
// What the runner adds to its window on the platform it runs on. On Windows this is where the
// window class, the dark title bar and the window messages go; Qt's window needs nothing more
// here.
class QWindow;

namespace quarlo::runner {

void applyPlatformWindow(QWindow& window);

}  // namespace quarlo::runner
