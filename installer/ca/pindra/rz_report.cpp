// ReportErrorToCorvak and ReportWarningToCorvak: the result of a remote
// installation for the network agent that ran it, in "setup_rz.log".
#include <string>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "platform/base/handle.h"
#include "platform/base/process_info.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/ini.h"
#include "platform/fs/operations.h"
#include "platform/msi/install.h"
#include "tool/system/codepage.h"

namespace rz {

bool IsRemoteInstallation(pindra::MSIHANDLE install, logging::ILog& log) {
  const std::wstring value = setup::GetProperty(install, L"RZ_REMOTE_INSTALL");
  if (value == L"1") {
    log.Log(L"RZ Remote Installation!");
    return true;
  }
  log.Log(L"This is not RZ Remote Installation" + (value.empty() ? L"" : L": " + value) + L".");
  return false;
}

class RZMsiNotification {
 public:
  RZMsiNotification(const std::wstring& directory, logging::ILog& parent) : log_(L"", parent) {
    if (directory.empty()) {
      try {
        const std::wstring program = platform::GetModuleFileName();
        const std::size_t slash = program.find_last_of(L'\\');
        if (slash != std::wstring::npos) directory_ = program.substr(0, slash + 1);
      } catch (const std::exception&) {
        directory_.clear();
      }
    } else {
      directory_ = directory.back() == L'\\' ? directory : directory + L'\\';
    }
    logging::ScopedLogger log(L"rz::RZMsiNotification::RZMsiNotification", log_);
    log.Log(L"Rz notification directory is '" + directory + L"'.");
    CheckFolder();
  }
  ~RZMsiNotification() {
    try {
      Finish();
    } catch (...) {
      // Writing the report never fails the caller.
    }
  }
  RZMsiNotification(const RZMsiNotification&) = delete;
  RZMsiNotification& operator=(const RZMsiNotification&) = delete;

  bool report = false;
  bool reboot = false;
  unsigned short code = 0;

  void Finish() {
    if (!report) return;
    report = false;
    Save();
  }

 private:
  // The folder is the network agent's: it must exist already, a plain local
  // folder with no link on its way, so that the files below are written
  // where it says and nowhere else.
  void CheckFolder() const {
    namespace fs = platform::fs;
    utility::CheckLocalPath(directory_, L"result folder");
    const DWORD attributes = fs::GetFileAttributes(directory_);
    if (attributes == fs::INVALID_FILE_ATTRIBUTES || !(attributes & fs::FILE_ATTRIBUTE_DIRECTORY))
      throw utility::InputRefused(L"result folder", directory_, L"it is not an existing folder");
  }
  // A file of the folder is written only when it is not a link.
  static void CheckFile(const std::wstring& path) {
    namespace fs = platform::fs;
    const DWORD attributes = fs::GetFileAttributes(path);
    if (attributes != fs::INVALID_FILE_ATTRIBUTES &&
        (attributes & (fs::FILE_ATTRIBUTE_REPARSE_POINT | fs::FILE_ATTRIBUTE_DIRECTORY)))
      throw utility::InputRefused(L"result file", path, L"it is a link or a folder");
  }

  void Save() {
    logging::ScopedLogger log(L"rz::RZMsiNotification::Save", log_);
    const std::wstring file = directory_ + L"setup_rz.log";
    CheckFile(file);
    if (reboot) {
      const std::wstring marker = directory_ + L"RebootZombieFile.tmp";
      CheckFile(marker);
      HANDLE handle = platform::fs::CreateFileW(marker, platform::fs::GENERIC_WRITE,
                                                platform::fs::FILE_SHARE_WRITE, nullptr,
                                                platform::fs::CREATE_ALWAYS, 0, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        platform::fs::MoveFileEx(marker, L"", platform::fs::MOVEFILE_DELAY_UNTIL_REBOOT);
        platform::fs::WritePrivateProfileStringW(L"RZ6NeedReboot", L"RebootZombieFile",
                                                 marker.c_str(), file.c_str());
        platform::CloseHandle(handle);
      }
    }
    log.Log(L"Saving result code to 'setup_rz.log' file");
    platform::fs::WritePrivateProfileStringW(
        L"MsiResult", L"ResultCode", ntos(static_cast<std::uint32_t>(code)).c_str(), file.c_str());
  }

  std::wstring directory_;
  logging::ScopedLogger log_;
};

UINT Report(pindra::MSIHANDLE install, const wchar_t* scope, bool error_report) {
  namespace msi = platform::msi;
  logging::ScopedLogger log(scope, std::make_shared<logging::CALogger>(install));
  try {
    if (!IsRemoteInstallation(install, log)) return pindra::kSuccess;
    const bool reboot = msi::MsiGetMode(install, msi::MSIRUNMODE_REBOOTNOW) ||
                        msi::MsiGetMode(install, msi::MSIRUNMODE_REBOOTATEND);
    unsigned short code = setup::GetFailCode(install);
    if (error_report && code == 0) code = 900;
    try {
      RZMsiNotification notification(setup::GetProperty(install, L"RZ_REMOTE_INSTALL_DIR"), log);
      notification.report = true;
      notification.code = error_report ? code : 0;
      notification.reboot = reboot;
      notification.Finish();
    } catch (const utility::InputRefused& error) {
      log.Log(L"Error:" + conv_to_wchar(error.what()));
      return pindra::kFailure;
    } catch (const std::exception& error) {
      log.Log(L"Error:" + conv_to_wchar(error.what()));
    }
    setup::LogError(code, std::wstring(L"Reboot = ") + (reboot ? L"true;" : L"false;"), log);
  } catch (const std::exception& error) {
    log.Log(L"Error:" + conv_to_wchar(error.what()));
  }
  return pindra::kSuccess;
}

}  // namespace rz

PINDRA_EXPORT UINT ReportErrorToCorvak(pindra::MSIHANDLE install) {
  return rz::Report(install, L"ReportErrorToCorvak", true);
}

PINDRA_EXPORT UINT ReportWarningToCorvak(pindra::MSIHANDLE install) {
  return rz::Report(install, L"ReportWarningToCorvak", false);
}
