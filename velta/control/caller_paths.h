// Paths a client names are used as the service, which reaches every file:
// each is first opened while the thread still impersonates the caller, with
// the access the operation implies, and the service then works on the path
// that open resolved, never on the client's text again.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace VELTA::BL {

// Opens the path as the calling thread with the access, disposition and
// flags given and returns the path the open resolved. Access denied ->
// VELTA::ProductError 5; any other failure -> error::win32exception.
std::wstring OpenedPath(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags);

}  // namespace VELTA::BL
