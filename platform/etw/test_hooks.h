// The hooks the test control sets and the substitute consults (internal).
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::etw {

// The code the next call of the named function must fail with, once.
std::optional<DWORD> TakeInjectedFailure(std::string_view function);
void InjectFailure(std::string_view function, DWORD code);

// Batches the next sends must drop as if the consumer's queue were full.
extern std::atomic<int> g_forced_drops;

}  // namespace platform::etw
