#include <dlfcn.h>

#include <mutex>

#include "shared_library.h"

namespace quarlo::app::shared_library {
namespace {
// dlerror's text belongs to the thread, but a load and its message must not interleave with
// another thread's.
std::mutex g_dlMutex;
}  // namespace

const char* kivFileName() { return "libkiv.so"; }

quarlo::Result<void*> load(const std::string& fileName) {
  std::lock_guard lock(g_dlMutex);
  // A bare file name: dlopen searches the program's run path and the system folders.
  void* h = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) return h;
  const char* why = ::dlerror();
  return quarlo::Error("не удалось загрузить " + fileName + (why ? std::string(": ") + why : std::string()));
}

void* find(void* handle, const char* name) { return ::dlsym(handle, name); }

void unload(void* handle) { ::dlclose(handle); }

}  // namespace quarlo::app::shared_library
