// The utility's console: every user message goes to standard output, one line
// each; nothing goes to standard error. Wide texts are written in UTF-8, the
// form the Linux console shows, through the same stream as the 8-bit ones, so
// the two kinds of messages keep their order.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace agent {

// An 8-bit text and an end of line.
void PrintMessage(std::string_view text);
// A wide text and an end of line.
void PrintMessageW(std::wstring_view text);

// The stream both write to: standard output unless a test set another.
std::ostream& ConsoleStream();
// Wide text without an end of line (for the listings of the show actions).
void WriteW(std::wstring_view text);
// The 8-bit text of a wide one as the console writes it.
std::string ConsoleText(std::wstring_view text);

namespace testing {
// Points the console at `stream` (nullptr: back to standard output).
void SetConsoleStream(std::ostream* stream);
}  // namespace testing

}  // namespace agent
