// Plays Windows Installer for the custom actions of pindra.dll: an install
// session over a package database, the library loaded by name from the
// program's folder, an export called on the session, and the deferred twins
// it scheduled run afterwards, each in a deferred session of its own with the
// data it was given.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/msi/install.h"

namespace installer::testing {

// What the loaded libraries do at the points their actions name
// (setup::test_hooks::Reached); nothing when unset. The libraries' clock is
// this program's (platform::SetClock here moves theirs).
void SetTestPoint(std::function<void(std::wstring_view point)> action);

class InstallerHost {
 public:
  struct Deferred {
    std::wstring action;
    std::wstring data;  // its CustomActionData when it was scheduled
    UINT result = 0;
    std::vector<std::wstring> log;
  };

  // Opens the session over the package database (see platform::msi::host::CreateDatabase).
  explicit InstallerHost(const std::filesystem::path& database);
  ~InstallerHost();
  InstallerHost(const InstallerHost&) = delete;
  InstallerHost& operator=(const InstallerHost&) = delete;

  platform::msi::MSIHANDLE session() const { return session_; }
  void SetProperty(const std::wstring& name, const std::wstring& value);
  std::wstring Property(const std::wstring& name) const;

  // Calls the export on the session, then runs what it scheduled that the
  // library exports (the package's own rollback actions are only recorded,
  // with ERROR_FUNCTION_NOT_CALLED), unless MsiDoAction is told to answer
  // otherwise (SetDoActionResult).
  UINT Call(const char* export_name);
  // Calls a deferred export with its CustomActionData, as the installation
  // script runs it.
  UINT CallDeferred(const char* export_name, const std::wstring& data,
                    std::vector<std::wstring>* log = nullptr);
  // What MsiDoAction answers; anything but 0 means the twin is not run.
  void SetDoActionResult(UINT result) { do_action_result_ = result; }

  const std::vector<Deferred>& deferred() const { return deferred_; }
  // The texts of the session's log lines, without their "(pid:tid) [time]: " head.
  std::vector<std::wstring> Log() const;
  static std::vector<std::wstring> Texts(const std::vector<std::wstring>& lines);

 private:
  using Action = UINT (*)(platform::msi::MSIHANDLE);
  Action Export(const char* name);

  platform::msi::MSIHANDLE session_ = 0;
  void* module_ = nullptr;
  UINT do_action_result_ = 0;
  std::vector<std::pair<std::wstring, std::wstring>> scheduled_;
  std::vector<Deferred> deferred_;
};

}  // namespace installer::testing
