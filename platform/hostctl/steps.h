// hostctl's verbs as lists of steps. A substitute that needs its part of a
// host root prepared adds its step to the table in steps.cpp; each verb runs
// its steps in table order and stops at the first failure.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::hostctl {

using Arguments = std::vector<std::string>;

struct Step {
  std::string_view verb;  // "init", "boot", "shutdown", "install-manifest"
  std::string_view name;  // shown in the log and in failures
  DWORD (*run)(const Arguments& args);
};

std::span<const Step> Steps();
bool KnownVerb(std::string_view verb);

// The longest run/ path a root may have: every socket below it must fit sun_path.
inline constexpr std::size_t kMaxRunPathLength = 80;
// ERROR_FILENAME_EXCED_RANGE when the current root's run/ path is too long.
DWORD CheckRoot();

// Runs the verb's steps over the current host root (VELTA_HOST_ROOT); logs
// each step's name and result to log. ERROR_INVALID_FUNCTION for an unknown verb,
// ERROR_NOT_SUPPORTED for a verb without steps yet.
DWORD RunVerb(std::string_view verb, const Arguments& args, std::ostream& log);

}  // namespace platform::hostctl
