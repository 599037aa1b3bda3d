// Shortcut files turned into the path they point to.
#include "tool/system_audit/autoruns/file_references.h"

#include <exception>

#include "platform/shell/shell_link.h"

namespace system_audit::autoruns::detail {

namespace shell = platform::shell;

bool resolve_link_guarded(shell::ShellLink& link) {
  // The shell's resolve may raise on a damaged link; whatever it raises
  // counts as a failed resolve.
  try {
    return link.Resolve(nullptr, shell::SLR_NO_UI | shell::SLR_ANY_MATCH) >= 0;
  } catch (...) {
    return false;
  }
}

bool resolve_shortcut(const std::wstring& shortcut_path, std::wstring& target) {
  if (shortcut_path.empty()) return false;
  std::shared_ptr<shell::ShellLink> link;
  if (shell::CreateShellLink(&link) < 0 || !link) return false;
  std::shared_ptr<shell::PersistFile> persist;
  if (link->QueryInterface(&persist) < 0 || !persist) return false;
  if (persist->Load(shortcut_path.c_str(), shell::STGM_READ) < 0) return false;
  if (!resolve_link_guarded(*link)) return false;
  wchar_t buffer[shell::MAX_PATH] = {};
  if (link->GetPath(buffer, shell::MAX_PATH, nullptr, 0) < 0) return false;
  target.assign(buffer);
  return true;
}

}  // namespace system_audit::autoruns::detail
