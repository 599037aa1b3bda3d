// The frame the processors share and the small pieces they build records
// with; for the processors' own sources only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tool/system_audit/autoruns/entry.h"

namespace system_audit::autoruns::detail {

// The type of the records made from texts rather than values (REG_SZ).
inline constexpr std::uint32_t kRegSzType = 1;

// A single resolution call's false, handed back without a line.
struct hand_back_false {};

// Begin line, work, then the stopped line and false on a stop, or the end
// line and true (a failed registry read ends the work without a line of its
// own). Keys opened inside `work` close on every path.
bool frame(const std::wstring& label, const std::function<void()>& work);

std::wstring child(const std::wstring& key, const std::wstring& name);
entry record_for(areas::type area, const std::wstring& key);
// Throws scan_stopped_exception on false.
void stop_unless(bool go_on);

}  // namespace system_audit::autoruns::detail
