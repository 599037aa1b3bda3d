#include "tool/system/token_privileges.h"

namespace winapi {

namespace sec = platform::security;

token_privileges::token_privileges(std::initializer_list<const wchar_t*> names) {
  if (sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token_) !=
      ERROR_SUCCESS)
    return;
  std::vector<sec::LuidAndAttributes> held;
  sec::GetTokenPrivileges(token_, &held);
  std::vector<sec::LuidAndAttributes> changes;
  bool skipped = false;
  for (const wchar_t* name : names) {
    sec::LUID luid;
    if (name == nullptr || sec::LookupPrivilegeValue(name, &luid) != ERROR_SUCCESS) {
      skipped = true;
      continue;
    }
    changes.push_back({luid, sec::SE_PRIVILEGE_ENABLED});
    // What to put back: the privilege's attributes before the change.
    DWORD before = 0;
    for (const auto& h : held) {
      if (h.luid.LowPart == luid.LowPart && h.luid.HighPart == luid.HighPart)
        before = h.attributes & sec::SE_PRIVILEGE_ENABLED;
    }
    previous_.push_back({luid, before});
  }
  bool not_all = false;
  const DWORD error = sec::AdjustTokenPrivileges(token_, changes, &not_all);
  if (error != ERROR_SUCCESS) {
    previous_.clear();
    state_ = static_cast<long>(error);
    return;
  }
  state_ = (not_all || skipped) ? 1 : 0;
}

token_privileges::~token_privileges() {
  if (!previous_.empty()) {
    bool not_all = false;
    sec::AdjustTokenPrivileges(token_, previous_, &not_all);
  }
}

}  // namespace winapi
