#include "installer/ca/pindra/testing/installer_host.h"

#include <stdexcept>

#include "platform/base/text.h"

using platform::WideToUtf8;
#include "platform/module/module.h"

namespace installer::testing {

namespace msi = platform::msi;

InstallerHost::InstallerHost(const std::filesystem::path& database)
    : session_(msi::host::CreateSession(database)) {
  msi::host::SetActionRunner(session_, [this](std::wstring_view action) {
    if (do_action_result_ == 0)
      scheduled_.emplace_back(action, msi::host::Property(session_, action));
    return do_action_result_;
  });
}

InstallerHost::~InstallerHost() {
  msi::MsiCloseHandle(session_);
  if (module_) platform::FreeLibrary(static_cast<platform::HMODULE>(module_));
}

void InstallerHost::SetProperty(const std::wstring& name, const std::wstring& value) {
  msi::MsiSetPropertyW(session_, name.c_str(), value.c_str());
}

std::wstring InstallerHost::Property(const std::wstring& name) const {
  return msi::host::Property(session_, name);
}

InstallerHost::Action InstallerHost::Export(const char* name) {
  if (!module_) {
    module_ = platform::LoadLibrary(L"pindra.dll");
    if (!module_) throw std::runtime_error("pindra.dll cannot be loaded");
  }
  auto action = platform::GetProcAddressAs<Action>(static_cast<platform::HMODULE>(module_), name);
  if (!action) throw std::runtime_error(std::string("pindra.dll does not export ") + name);
  return action;
}

UINT InstallerHost::Call(const char* export_name) {
  const UINT result = Export(export_name)(session_);
  auto scheduled = std::move(scheduled_);
  scheduled_.clear();
  for (const auto& [action, data] : scheduled) {
    Deferred run{action, data, msi::ERROR_FUNCTION_NOT_CALLED, {}};
    // The package's own actions (rollback twins) are not the library's.
    const std::string name = WideToUtf8(action);
    if (platform::GetProcAddress(static_cast<platform::HMODULE>(module_), name.c_str()))
      run.result = CallDeferred(name.c_str(), data, &run.log);
    deferred_.push_back(std::move(run));
  }
  return result;
}

UINT InstallerHost::CallDeferred(const char* export_name, const std::wstring& data,
                                 std::vector<std::wstring>* log) {
  Action action = Export(export_name);
  const msi::MSIHANDLE deferred = msi::host::CreateDeferredSession(data);
  const UINT result = action(deferred);
  if (log) *log = Texts(msi::host::LogLines(deferred));
  msi::MsiCloseHandle(deferred);
  return result;
}

std::vector<std::wstring> InstallerHost::Log() const {
  return Texts(msi::host::LogLines(session_));
}

std::vector<std::wstring> InstallerHost::Texts(const std::vector<std::wstring>& lines) {
  std::vector<std::wstring> texts;
  for (const std::wstring& line : lines) {
    const auto head = line.find(L"]: ");
    texts.push_back(head == std::wstring::npos ? line : line.substr(head + 3));
  }
  return texts;
}

}  // namespace installer::testing
