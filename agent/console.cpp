#include "agent/console.h"

#include <iostream>

#include "platform/base/text.h"

namespace agent {

namespace {
std::ostream* g_stream = nullptr;
}  // namespace

std::ostream& ConsoleStream() {
  return g_stream != nullptr ? *g_stream : std::cout;
}

std::string ConsoleText(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

void PrintMessage(std::string_view text) {
  ConsoleStream() << text << std::endl;
}

void WriteW(std::wstring_view text) {
  ConsoleStream() << ConsoleText(text);
}

void PrintMessageW(std::wstring_view text) {
  ConsoleStream() << ConsoleText(text) << std::endl;
}

namespace testing {
void SetConsoleStream(std::ostream* stream) {
  g_stream = stream;
}
}  // namespace testing

}  // namespace agent
