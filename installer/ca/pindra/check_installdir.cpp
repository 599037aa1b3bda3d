// CheckInstallDir: judges the chosen installation folder and publishes the
// verdict in InstallDirError for the package's dialogs and conditions.
#include <boost/algorithm/string/predicate.hpp>

#include <locale>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/fs/attributes.h"
#include "platform/fs/find.h"
#include "platform/fs/ini.h"
#include "platform/fs/operations.h"
#include "platform/fs/volumes.h"

namespace safe_installdir::check_installdir {

namespace fs = platform::fs;

using FolderMap = std::map<int, std::wstring>;

std::wstring Upper(const std::wstring& text) {
  std::wstring out = text;
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (wchar_t& c : out) c = facet.toupper(c);
  return out;
}

std::wstring Normalized(const std::wstring& path) {
  return utility::EnsureTrailingBackslash(Upper(path));
}

// The known folders the check refuses, by their shell folder constants.
enum class KnownFolder { kProfile, kProgramData, kWindows };

class RegularFolder {
 public:
  explicit RegularFolder(const std::wstring& path) : path_(Normalized(path)) {}
  explicit RegularFolder(KnownFolder folder) : path_(Normalized(ShellFolder(folder))) {}
  virtual ~RegularFolder() = default;
  const std::wstring& path() const { return path_; }
  bool Contains(const std::wstring& folder) const {
    return !path_.empty() && folder.compare(0, path_.size(), path_) == 0;
  }

 protected:
  static std::wstring ShellFolder(KnownFolder folder) {
    try {
      const int csidl = folder == KnownFolder::kProfile       ? fs::CSIDL_PROFILE
                        : folder == KnownFolder::kProgramData ? fs::CSIDL_COMMON_APPDATA
                                                              : fs::CSIDL_WINDOWS;
      std::wstring path;
      if (fs::SHGetFolderPath(csidl, &path) != S_OK) return {};
      return utility::EnsureTrailingBackslash(path);
    } catch (const std::exception&) {
      return {};
    }
  }
  RegularFolder() = default;
  std::wstring path_;
};

class UsersFolder : public RegularFolder {
 public:
  UsersFolder() {
    std::wstring profile = ShellFolder(KnownFolder::kProfile);
    if (!profile.empty()) {
      if (profile.back() == L'\\') profile.pop_back();
      const std::size_t slash = profile.rfind(L'\\');
      profile = slash == std::wstring::npos ? std::wstring() : profile.substr(0, slash + 1);
    }
    path_ = Normalized(profile);
  }
};

// The recycle bin of a drive: the folder one of whose subfolders the shell
// shows as the recycle bin.
class RecycleBin {
 public:
  explicit RecycleBin(logging::ILog& log) : log_(log) {}

  void FindRecycleBinOnDrive(const std::wstring& root) {
    logging::ScopedLogger log(
        L"safe_installdir::check_installdir::RecycleBin::FindRecycleBinOnDrive", log_);
    log.Log(L"Searching for recycle bin on drive \"" + root + L"\"...");
    fs::WIN32_FIND_DATAW data;
    for (auto find = fs::FindFirstFile(root + L"*", &data); find;) {
      if (data.dwFileAttributes & fs::FILE_ATTRIBUTE_DIRECTORY) {
        const std::wstring folder = root + data.cFileName;
        fs::WIN32_FIND_DATAW inner;
        for (auto sub = fs::FindFirstFile(folder + L"\\*", &inner); sub;) {
          if ((inner.dwFileAttributes & fs::FILE_ATTRIBUTE_DIRECTORY) && !inner.cFileName.empty() &&
              inner.cFileName[0] != L'.' &&
              GetFolderCLSID(folder + L"\\" + inner.cFileName) == kRecycleBinClsid) {
            path_ = folder;
            log.Log(L"Recycle bin on drive \"" + root + L"\" is here \"" + folder + L"\"");
            return;
          }
          if (!fs::FindNextFile(sub, &inner)) break;
        }
      }
      if (!fs::FindNextFile(find, &data)) break;
    }
    log.Log(L"There is no recycle bin on drive \"" + root + L"\"!");
  }

  // The class identifier the shell gives the folder: the CLSID of its
  // desktop.ini, as the shell reads it for a folder that is a shell junction.
  GUID GetFolderCLSID(const std::wstring& path) {
    logging::ScopedLogger log(L"safe_installdir::check_installdir::RecycleBin::GetFolderCLSID",
                              log_);
    wchar_t text[64] = {};
    const std::wstring ini = path + L"\\desktop.ini";
    platform::fs::GetPrivateProfileStringW(L".ShellClassInfo", L"CLSID", L"", text, 64,
                                           ini.c_str());
    const auto guid = platform::ParseGuid(text);
    return guid ? *guid : GUID{};
  }

  const std::wstring& path() const { return path_; }

 private:
  static inline const GUID kRecycleBinClsid =
      *platform::ParseGuid(L"{645FF040-5081-101B-9F08-00AA002F954E}");
  logging::ILog& log_;
  std::wstring path_;
};

bool Exists(const std::wstring& path, DWORD* attributes) {
  *attributes = fs::GetFileAttributes(path);
  if (*attributes != fs::INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = platform::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
         error != ERROR_BAD_NETPATH && error != ERROR_INVALID_NAME;
}

bool IsPathForbidden(const std::wstring& folder, const FolderMap& standard, logging::ILog& parent) {
  logging::ScopedLogger log(L"safe_installdir::check_installdir::IsPathForbidden", parent);
  DWORD attributes = 0;
  if (Exists(folder, &attributes) && attributes != fs::INVALID_FILE_ATTRIBUTES &&
      !(attributes & fs::FILE_ATTRIBUTE_DIRECTORY)) {
    log.Log(L"Bad installdir: file!");
    return true;
  }
  RecycleBin bin(log);
  bin.FindRecycleBinOnDrive(folder.substr(0, 1) + L":\\");
  const std::wstring bin_path = Upper(bin.path());
  if (!bin_path.empty() && !folder.empty() && folder.compare(0, bin_path.size(), bin_path) == 0) {
    log.Log(L"Bad installdir: under recycle bin \"" + bin_path + L"\"!");
    return true;
  }
  std::vector<std::unique_ptr<RegularFolder>> forbidden;
  forbidden.push_back(std::make_unique<UsersFolder>());
  forbidden.push_back(std::make_unique<RegularFolder>(KnownFolder::kProgramData));
  forbidden.push_back(std::make_unique<RegularFolder>(KnownFolder::kWindows));
  forbidden.push_back(std::make_unique<RegularFolder>(standard.at(2)));
  forbidden.push_back(std::make_unique<RegularFolder>(standard.at(3)));
  for (const auto& place : forbidden) {
    if (place->Contains(folder)) {
      log.Log(L"Bad installdir: under forbidden path \"" + place->path() + L"\"!");
      return true;
    }
  }
  if (boost::algorithm::iequals(folder, standard.at(0)) ||
      boost::algorithm::iequals(folder, standard.at(1))) {
    log.Log(L"Bad installdir: program files!");
    return true;
  }
  return false;
}

bool IsSubstituted(const std::wstring& path) {
  if (path.empty() || path[0] == L'\\' || path[0] == L'\0') return false;
  const std::wstring drive = path.substr(0, 1) + L":";
  wchar_t target[1024] = {};
  if (fs::QueryDosDeviceW(drive.c_str(), target, 1024) == 0) return false;
  return boost::algorithm::istarts_with(std::wstring(target), L"\\??\\");
}

bool HasReparsePoint(const std::wstring& path) {
  std::wstring current = path;
  while (!current.empty()) {
    DWORD attributes = 0;
    if (Exists(current, &attributes) && attributes != fs::INVALID_FILE_ATTRIBUTES &&
        (attributes & fs::FILE_ATTRIBUTE_REPARSE_POINT))
      return true;
    std::wstring trimmed = current;
    if (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    const std::wstring parent = utility::SplitPath(trimmed).first;
    if (parent == current) break;
    current = parent;
  }
  return false;
}

int PureCheckInstallDir(const std::wstring& folder, const FolderMap& standard,
                        logging::ILog& parent) {
  logging::ScopedLogger log(L"safe_installdir::check_installdir::PureCheckInstallDir", parent);
  if (folder.empty()) {
    log.Log(L"Bad installdir: empty!");
    return 1;
  }
  const std::size_t colon = folder.find(L':');
  std::wstring directory = colon == std::wstring::npos ? folder : folder.substr(colon + 1);
  if (!directory.empty() && directory.back() == L'\\') directory.pop_back();
  if (directory.empty()) {
    log.Log(L"Bad installdir: drive root!");
    return 2;
  }
  const std::wstring root = folder.substr(0, 3);
  if (fs::GetDriveTypeW(root.c_str()) != fs::DRIVE_FIXED) {
    log.Log(L"Bad installdir: not fixed drive!");
    return 3;
  }
  const DWORD attributes = fs::GetFileAttributes(folder);
  if (attributes != fs::INVALID_FILE_ATTRIBUTES && !(attributes & fs::FILE_ATTRIBUTE_DIRECTORY)) {
    log.Log(L"Bad installdir: file!");
    return 5;
  }
  if (IsSubstituted(folder) || HasReparsePoint(folder)) {
    log.Log(L"Bad installdir: substitution or junction!");
    return 4;
  }
  return IsPathForbidden(folder, standard, log) ? 5 : 0;
}

}  // namespace safe_installdir::check_installdir

PINDRA_EXPORT UINT CheckInstallDir(pindra::MSIHANDLE install) {
  namespace check = safe_installdir::check_installdir;
  logging::ScopedLogger log(L"CheckInstallDir", std::make_shared<logging::CALogger>(install));
  try {
    check::FolderMap standard;
    standard[0] = check::Normalized(setup::GetProperty(install, L"ProgramFiles64Folder"));
    standard[1] = check::Normalized(setup::GetProperty(install, L"ProgramFilesFolder"));
    standard[2] = check::Normalized(setup::GetProperty(install, L"CommonFiles64Folder"));
    standard[3] = check::Normalized(setup::GetProperty(install, L"CommonFilesFolder"));
    const std::wstring folder = check::Normalized(setup::GetProperty(install, L"INSTALLDIR"));
    const int code = check::PureCheckInstallDir(folder, standard, log);
    setup::SetProperty(install, L"InstallDirError",
                       code == 0 ? L"" : ntos(static_cast<std::int32_t>(code)));
  } catch (const std::exception&) {
    // The verdict stays as it was.
  }
  return pindra::kSuccess;
}
