#pragma once
// The desktop asks a program to end (at log-out, or "kill" by hand) with SIGTERM, a terminal
// with SIGINT. The runner then ends as the tray's "Выход" ends it: the loop returns 0 and the
// app's objects go in order; the tunnel stays up.
#include <QObject>

namespace quarlo::runner {

// From its making until it goes, SIGTERM and SIGINT end the application's loop with status 0.
class QuitSignals : public QObject {
 public:
  QuitSignals();
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;
};

}  // namespace quarlo::runner
