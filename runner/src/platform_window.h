#pragma once
// What the runner adds to its window on the platform it runs on. On Windows this is where the
// window class, the dark title bar and the window messages go; Qt's window needs nothing more
// here.
class QWindow;

namespace quarlo::runner {

void applyPlatformWindow(QWindow& window);

// Picks how Qt Quick draws, before the first window: on a machine whose OpenGL is drawn by the
// CPU, Qt Quick's own software renderer (it repaints only what changed) instead. An explicit
// QT_QUICK_BACKEND or QSG_RHI_BACKEND wins.
void chooseGraphics();

}  // namespace quarlo::runner
