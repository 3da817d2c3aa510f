#pragma once
// The one piece of state the library keeps: the last message for the user, shared by every
// thread of the host process. Concurrent writers: the last one wins.
#include <string>

namespace kiv {

void setLastError(std::string text);
void clearLastError();
std::string lastError();

}  // namespace kiv
