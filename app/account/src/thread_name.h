#pragma once
// Gives the calling thread a name the system shows (in a debugger, a profiler, /proc), so the
// puzzle's threads can be told apart from the app's own. At most 15 characters.
namespace quarlo::account {

void nameThisThread(const char* name);

}  // namespace quarlo::account
