// The data folder on Windows: %ProgramData%\quarlo with a protected access list (the system and
// the administrators only, inherited by everything inside), files replaced through a flushed
// temporary file and one MoveFileEx.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/state_files.h"
#include "security_descriptor.h"
#include "win_text.h"

namespace platform {
namespace {

constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

quarlo::Error folderError(const std::string& what, DWORD code) { return win::sysError("папка данных: " + what, code); }

bool madeOrThere(BOOL made) { return made || GetLastError() == ERROR_ALREADY_EXISTS; }

// The folders above dir, with default rights. Our own walk over CreateDirectoryW: the C++
// library's create_directories misses a parent with a Cyrillic name under code page 1251.
void makeParents(const std::wstring& dir) {
  const size_t cut = dir.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut == 0) return;
  const std::wstring parent = dir.substr(0, cut);
  if (parent.size() <= 3 && parent.find(L':') != std::wstring::npos) return;  // a drive's root
  if (GetFileAttributesW(parent.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  makeParents(parent);
  CreateDirectoryW(parent.c_str(), nullptr);
}

}  // namespace

std::string defaultStateFolder() {
  const DWORD size = GetEnvironmentVariableW(L"ProgramData", nullptr, 0);
  std::wstring base(size, L'\0');
  const DWORD n = size ? GetEnvironmentVariableW(L"ProgramData", base.data(), size) : 0;
  base.resize(n < size ? n : 0);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  if (base.empty()) return "quarlo";  // unset: relative to the working folder
  return win::narrow(base) + "\\quarlo";
}

// The manager hands a service no folder; a STATE_DIRECTORY in the environment is not meant for us.
std::optional<std::string> managerStateFolder() { return std::nullopt; }

std::optional<std::string> readWholeFile(const std::string& path) {
  // Wide, as a narrow path goes through the code page and misses a file in a folder whose
  // name it cannot spell (a Cyrillic ProgramData under 1252, or UTF-8 bytes under any).
  HANDLE f = CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(f, buf, sizeof buf, &got, nullptr)) && got > 0) text.append(buf, got);
  CloseHandle(f);
  if (!ok) return std::nullopt;
  return text;
}

quarlo::Error removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(win::widen(dir)), ec);
  return ec ? quarlo::Error("папка данных: " + dir + ": " + ec.message(), ec.value()) : quarlo::Error();
}

quarlo::Error ensurePrivateFolder(const std::string& dir) {
  const std::wstring w = win::widen(dir);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? quarlo::Error() : folderError(dir, ERROR_DIRECTORY);
  }
  // Parents with default rights; only the folder itself is private.
  makeParents(w);
  // Protected, so nothing is inherited from ProgramData, whose list lets every user read.
  if (auto sd = win::SecurityDescriptor::fromSddl(kFolderSddl); sd.ok()) {
    SECURITY_ATTRIBUTES sa = sd.value.attributes();
    if (madeOrThere(CreateDirectoryW(w.c_str(), &sa))) return {};
  }
  // The protected creation failed: the folder with default rights, so the write still happens.
  if (madeOrThere(CreateDirectoryW(w.c_str(), nullptr))) return {};
  return folderError(dir, GetLastError());
}

quarlo::Error replaceFile(const std::string& path, const std::string& data) {
  const std::wstring target = win::widen(path);
  const std::wstring tmp = win::widen(path + ".tmp");
  // An ordinary file: it inherits the folder's access list.
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return folderError(path + ".tmp", GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 24));
    DWORD wrote = 0;
    if (!WriteFile(f, data.data() + off, chunk, &wrote, nullptr) || wrote == 0) break;
    off += wrote;
  }
  const bool written = off == data.size() && FlushFileBuffers(f);
  const DWORD writeError = GetLastError();
  CloseHandle(f);
  if (!written) {
    DeleteFileW(tmp.c_str());
    return folderError(path + ".tmp", writeError);
  }
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return folderError(path, e);
  }
  return {};
}

}  // namespace platform
