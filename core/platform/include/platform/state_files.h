#pragma once
// The service's private data folder and whole-file replacement inside it.
#include <optional>
#include <string>

#include "quarlo/error.h"

namespace platform {

// The data folder when nothing overrides it.
std::string defaultStateFolder();

// The folder the service manager handed the service, when it did: systemd's $STATE_DIRECTORY
// (its first entry; the list is separated by colons). Windows' manager hands none, and there
// the variable is not ours to read (a colon belongs to every drive letter).
std::optional<std::string> managerStateFolder();

// The whole file at path; none when it cannot be read. Paths are UTF-8 everywhere.
std::optional<std::string> readWholeFile(const std::string& path);

// Removes dir with everything in it; a folder that is not there is no failure.
quarlo::Error removeTree(const std::string& dir);

// Creates dir when missing, readable and writable only by the system; an existing folder keeps
// its rights. Parents are created with default rights.
quarlo::Error ensurePrivateFolder(const std::string& dir);

// Writes data to path + ".tmp", flushes it to the disk and moves it over path in one step, so a
// reader (or the next start after a crash) sees either the old or the new file, never a part.
quarlo::Error replaceFile(const std::string& path, const std::string& data);

}  // namespace platform
