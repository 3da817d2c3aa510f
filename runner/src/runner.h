#pragma once
// The desktop runner: one window, the app's view inside it, the five plug-ins, the loop.
#include <QUrl>

namespace quarlo::runner {

struct RunnerOptions {
  // The app's root QML; a missing or broken one ends the runner with status 1.
  QUrl shellQml;
};

RunnerOptions defaultRunnerOptions();

// Runs the program: 0 after the loop ends, 1 when the window or the app's view cannot be made.
int runRunner(int argc, char** argv, const RunnerOptions& options = defaultRunnerOptions());

}  // namespace quarlo::runner
