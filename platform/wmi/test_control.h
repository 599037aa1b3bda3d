// Test control of the WMI substitute: make the next call of a kind fail, or the
// next Next time out, and fill the hot-fix table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::wmi::test {

// The next call of this name ("CreateLocator", "ConnectServer",
// "CoSetProxyBlanket", "ExecQuery", "Next") returns `result` without doing
// anything. For "Next", WBEM_S_TIMEDOUT plays a WMI service too slow to answer.
void FailNextCall(std::string_view call, HRESULT result);
void Reset();

struct HotFix {
  std::wstring hot_fix_id;
  std::wstring description;
  std::wstring installed_on;
};
// Replaces the host's hot-fix table (<root>/wmi/quickfixengineering.tsv),
// owner-only in an owner-only folder. Throws std::invalid_argument for a cell
// holding a tab or a line break, std::system_error when the table cannot be
// written (another account's file or folder in its place).
void SetHotFixes(const std::vector<HotFix>& hot_fixes);

}  // namespace platform::wmi::test
