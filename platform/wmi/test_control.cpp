#include "platform/wmi/test_control.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/wmi/host_classes.h"
#include "platform/wmi/test_hooks.h"

namespace platform::wmi::test {

void FailNextCall(std::string_view call, HRESULT result) {
  detail::SetInjectedFailure(call, result);
}

void Reset() {
  detail::ClearInjectedFailures();
}

void SetHotFixes(const std::vector<HotFix>& hot_fixes) {
  std::string table;
  for (const auto& fix : hot_fixes) {
    for (const std::wstring* cell : {&fix.hot_fix_id, &fix.description, &fix.installed_on}) {
      // A tab or line break would move the cells of every row after it.
      if (cell->find_first_of(L"\t\r\n") != std::wstring::npos)
        throw std::invalid_argument("hot-fix cell cannot be stored: " + WideToUtf8(*cell));
    }
    table += WideToUtf8(fix.hot_fix_id) + '\t' + WideToUtf8(fix.description) + '\t' +
             WideToUtf8(fix.installed_on) + '\n';
  }
  const std::filesystem::path path = HotFixTablePath();
  if (!CreateStateFolder(path.parent_path(), kOwnerOnlyFolderMode) ||
      !ReplaceStateFile(path, table, kOwnerOnlyFileMode)) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
}

}  // namespace platform::wmi::test
