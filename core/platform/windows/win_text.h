#pragma once
// Text across the Win32 boundary: the system speaks UTF-16, everything above it UTF-8; system
// error codes become errors carrying the system's own message.
#include <windows.h>

#include <string>
#include <string_view>

#include "quarlo/error.h"

namespace platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's description of code, without its trailing line break.
std::string systemMessage(DWORD code);

// "<what>: <system message>", carrying code, so callers can branch on it.
quarlo::Error sysError(const std::string& what, DWORD code);
inline quarlo::Error lastError(const std::string& what) { return sysError(what, GetLastError()); }

}  // namespace platform::win
