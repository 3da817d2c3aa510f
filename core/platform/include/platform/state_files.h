#pragma once
// The service's private data folder and whole-file replacement inside it.
#include <string>

#include "quarlo/error.h"

namespace platform {

// The data folder when nothing overrides it.
std::string defaultStateFolder();

// Creates dir when missing, readable and writable only by the system; an existing folder keeps
// its rights. Parents are created with default rights.
quarlo::Error ensurePrivateFolder(const std::string& dir);

// Writes data to path + ".tmp", flushes it to the disk and moves it over path in one step, so a
// reader (or the next start after a crash) sees either the old or the new file, never a part.
quarlo::Error replaceFile(const std::string& path, const std::string& data);

}  // namespace platform
