#pragma once
// Command lines for CreateProcess, written so the C runtime's parsing (CommandLineToArgvW's
// rules) gives each argument back exactly as it was.
#include <string>

namespace platform::win {

// The program's path, always in double quotes (a path holds none of its own).
std::wstring quoteProgram(const std::wstring& path);
// One argument: as it is when it holds no blank, tab or quote and is not empty; else quoted,
// with the backslashes before a quote and at the end doubled and each quote escaped.
std::wstring quoteArgument(const std::wstring& arg);

}  // namespace platform::win
