/*
 * Tests a host name against a fixed list of wildcard patterns until one fits. The dot after the
 * star is required, so the bare "windowsupdate.com" does not match "*.windowsupdate.com".
 */
#include "component/process/host_patterns.h"

#include "component/predicates/predicates.h"

namespace VELTA::BL {

const std::vector<std::wstring>& WindowsUpdateHostPatterns() {
  static const std::vector<std::wstring> patterns{
      L"*.update.microsoft.com",
      L"*.windowsupdate.com",
      L"*.download.windowsupdate.com",
  };
  return patterns;
}

bool IsWindowsUpdateHost(std::wstring_view host) {
  // A fully qualified name may end with the root dot.
  if (!host.empty() && host.back() == L'.') host.remove_suffix(1);
  const auto& match = Filter::SharedWildcardMatch(false);
  for (const auto& pattern : WindowsUpdateHostPatterns()) {
    if (match->match(host, pattern)) return true;
  }
  return false;
}

namespace {
// Builds the list during static initialization instead of at the first host check.
[[maybe_unused]] const bool kPatternsCreated = (WindowsUpdateHostPatterns(), true);
}  // namespace

}  // namespace VELTA::BL
