#pragma once
// Names the calling thread (at most 15 characters), so top, /proc/PID/task and profiles tell
// the device's threads apart; a no-op where the platform has no such name.
#if defined(__linux__)
#include <pthread.h>
#endif

namespace wg {

inline void nameThisThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace wg
