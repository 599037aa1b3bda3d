// Operations that serve more than one command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/options.h"

namespace agent::utils {

// "yes" or "enable" in any mix of letter case.
bool IsEnableValue(const std::wstring& value);
// A "<no>" option switches the flag off; "yes" or "enable" is an invalid value
// of the option (the library's validation error); absent changes nothing.
void ApplyNoSwitch(bool& flag, const po::variables_map& vm, const char* name);
// The whole file, or an empty buffer after a logged failure.
std::vector<std::uint8_t> ReadFileToBuffer(const std::wstring& path);

}  // namespace agent::utils
