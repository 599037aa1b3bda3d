// What the engine offers its own test control.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/win_types.h"

namespace platform::wfp::detail {

// The next call of the named function ("FwpmFilterAdd0") returns `code`
// without doing anything; ERROR_SUCCESS takes a queued failure back.
void FailNextCall(const std::string& function, DWORD code);
std::size_t OpenEngineCount();

}  // namespace platform::wfp::detail
