// The utility's command line as the tests write it: UTF-8 words.
#pragma once

#include <string>
#include <vector>

#include "agent/dispatch.h"
#include "platform/base/text.h"

namespace agent::testing {

// RunCommandLine of the words (without the program name): the exit code.
inline int RunUtf8CommandLine(const std::vector<const char*>& arguments) {
  std::vector<std::wstring> wide;
  for (const char* argument : arguments) wide.push_back(platform::Utf8ToWide(argument));
  return RunCommandLine(wide);
}

}  // namespace agent::testing
