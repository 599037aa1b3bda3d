// What the engine offers its own test control.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/wfp/fwpm.h"

namespace platform::wfp::detail {

// The next call of the named function ("FwpmFilterAdd0") returns `code`
// without doing anything; ERROR_SUCCESS takes a queued failure back.
void FailNextCall(const std::string& function, DWORD code);
std::size_t OpenEngineCount();

// The committed filters of one layer whose session is alive (or that belong
// to no session), in the order they were committed; damaged rows left out.
std::vector<WfpObject> LiveFilters(const GUID& layer);
// Filter rows this process found damaged and left out, since it started.
std::size_t DamagedRows();
// The loopback networks that stand for remote hosts ("127.0.10.0/24").
std::vector<std::string> RemoteStandingNetworks();
bool SetRemoteStanding(const std::vector<std::string>& networks);
// Test control: a failure of the next call of `function` in any process of
// the host root (ERROR_SUCCESS takes it back).
bool StoreFailure(const std::string& function, DWORD code);
// Test control: replaces the stored condition bytes of a filter.
bool StoreConditionBytes(const GUID& key, const std::vector<UINT8>& bytes);

}  // namespace platform::wfp::detail
