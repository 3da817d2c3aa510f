#include <windows.h>

#include "shared_library.h"

namespace quarlo::app::shared_library {

const char* kivFileName() { return "kiv.dll"; }

quarlo::Result<void*> load(const std::string& fileName) {
  // A bare file name: the program's own folder comes first in the search.
  HMODULE h = ::LoadLibraryA(fileName.c_str());
  if (h) return static_cast<void*>(h);
  return quarlo::Error("не удалось загрузить " + fileName, static_cast<int>(::GetLastError()));
}

void* find(void* handle, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

void unload(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace quarlo::app::shared_library
