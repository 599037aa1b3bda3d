// What the test-control library reaches inside the WMI substitute.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::wmi::detail {

void SetInjectedFailure(std::string_view call, HRESULT result);
void ClearInjectedFailures();

}  // namespace platform::wmi::detail
