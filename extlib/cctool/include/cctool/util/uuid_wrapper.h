// UUID text ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", no braces) to GUID.
#pragma once

#include <string>

#include "platform/base/guid.h"

namespace cctool::uuid_wrapper {

// Raises cctool::Error with RPC_S_INVALID_STRING_UUID (1705) for null, empty
// or malformed text.
GUID& from_string(const wchar_t* text, GUID& out);
GUID& from_string(const std::wstring& text, GUID& out);

}  // namespace cctool::uuid_wrapper
