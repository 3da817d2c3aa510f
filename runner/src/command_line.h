#pragma once
// The runner's command line, free of Qt: the arguments handed to the app and the start-hidden
// switch.
#include <string>
#include <vector>

namespace quarlo::runner {

// Every argument after the program name, as UTF-8; one that is not valid UTF-8 becomes empty.
std::vector<std::string> appArguments(int argc, const char* const* argv);

// Whether "--hidden" occurs anywhere in the command line, the arguments joined by blanks (a
// plain substring, as on the system whose command line is one text).
bool startsHidden(int argc, const char* const* argv);

bool validUtf8(const std::string& text);

}  // namespace quarlo::runner
