#pragma once
// Loading a library by file name and finding its exports: the platform's half of KivLibrary.
#include <string>

#include <quarlo/error.h>

namespace quarlo::app::shared_library {

// The bridge library's file name on this platform.
const char* kivFileName();
// Loads through the platform's normal search for a bare file name.
quarlo::Result<void*> load(const std::string& fileName);
// The export's address, or null.
void* find(void* handle, const char* name);
void unload(void* handle);

}  // namespace quarlo::app::shared_library
