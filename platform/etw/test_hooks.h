// The hooks the test control sets and the substitute consults (internal).
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::etw {

// Whether any failure is waiting to be taken (set by InjectFailure).
extern std::atomic<bool> g_any_failure;
std::optional<DWORD> TakeWaitingFailure(std::string_view function);

// The code the next call of the named function must fail with, once. Every
// call of the substitute asks, so the usual answer (none waiting) is a load.
inline std::optional<DWORD> TakeInjectedFailure(std::string_view function) {
  if (!g_any_failure.load(std::memory_order_relaxed)) return std::nullopt;
  return TakeWaitingFailure(function);
}
void InjectFailure(std::string_view function, DWORD code);

// Batches the next sends must drop as if the consumer's queue were full.
extern std::atomic<int> g_forced_drops;

}  // namespace platform::etw
