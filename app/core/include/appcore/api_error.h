#pragma once
// The one failure of the backend client: a Russian text meant for the user unchanged, and the
// HTTP status of the answer (0 when no answer arrived).
#include <QString>

namespace quarlo::app {

struct ApiError {
  QString message;
  int status = 0;
};

}  // namespace quarlo::app
