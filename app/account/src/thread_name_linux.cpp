/*
 * Labels the calling thread through pthread, for debuggers and /proc to show.
 */
#include <pthread.h>

#include "thread_name.h"

namespace quarlo::account {

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace quarlo::account
