// The fixed list of places the autorun scan looks at, as one table of rows:
// a root set, a key tail, the strings and processor of the machine form, and
// the processor and strings of the per-user form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/autoruns/area_scanner.h"

namespace system_audit::autoruns::detail {

// The log text written when an area is prepared ("area_logon", ...).
const wchar_t* area_log_text(areas::type area);

// Appends the locations of `area` in catalogue order, the [cu] roots only
// with `current_user` and the per-user roots only with `all_users` in
// `flags`, each bound to `processor`. Writes nothing and appends nothing for
// an area the catalogue does not hold.
void append_area_locations(areas::type area, std::uint32_t flags,
                           const std::shared_ptr<reg_key_processor>& processor,
                           std::vector<area_location>& list);

}  // namespace system_audit::autoruns::detail
