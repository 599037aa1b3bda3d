// What the test-control library reaches inside the Task Scheduler substitute.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::taskschd::detail {

// `times` 0: every call until cleared.
void SetInjectedFailure(std::string_view method, HRESULT result, unsigned times);
void ClearInjectedFailures();
// S_OK, or the failure injected for the method (counted).
HRESULT InjectedFailure(std::string_view method);

}  // namespace platform::taskschd::detail
