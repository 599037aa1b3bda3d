// The date-time range of an indicator item's content:
// "[2019-01-01T00:00:00Z TO 2019-12-31T23:59:59Z]".
#pragma once

#include <string>
#include <utility>

namespace system_audit::ioc {

// True and `range` = (from, to) as written when `content` is a range; false
// otherwise, `range` untouched (logged at 300 when logging is on). Never raises.
bool parse_range(const std::wstring& content, std::pair<std::wstring, std::wstring>& range);

}  // namespace system_audit::ioc
