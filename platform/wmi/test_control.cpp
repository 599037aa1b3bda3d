#include "platform/wmi/test_control.h"

#include <filesystem>
#include <fstream>

#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/wmi/test_hooks.h"

namespace platform::wmi::test {

void FailNextCall(std::string_view call, HRESULT result) {
  detail::SetInjectedFailure(call, result);
}

void Reset() {
  detail::ClearInjectedFailures();
}

void SetHotFixes(const std::vector<HotFix>& hot_fixes) {
  const auto folder = HostRoot() / "wmi";
  std::filesystem::create_directories(folder);
  const auto temporary = folder / "quickfixengineering.tsv.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const auto& fix : hot_fixes)
      out << WideToUtf8(fix.hot_fix_id) << '\t' << WideToUtf8(fix.description) << '\t'
          << WideToUtf8(fix.installed_on) << '\n';
  }
  std::filesystem::rename(temporary, folder / "quickfixengineering.tsv");
}

}  // namespace platform::wmi::test
