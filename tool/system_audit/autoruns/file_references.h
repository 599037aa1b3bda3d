// Shortcut resolution for the folder and shortcut walks of the autorun scan.
#pragma once

#include <string>

namespace platform::shell {
class ShellLink;
}

namespace system_audit::autoruns::detail {

// True with the target (up to its first NUL, at most 259 characters) when the
// shortcut loads, resolves and names a path. An empty path gives false
// without creating a shell link object; every failure gives false.
bool resolve_shortcut(const std::wstring& shortcut_path, std::wstring& target);
// The resolve step of resolve_shortcut, shielded from what the call raises.
bool resolve_link_guarded(platform::shell::ShellLink& link);

}  // namespace system_audit::autoruns::detail
