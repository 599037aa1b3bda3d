// RemoveFolderEx: removes one folder named in the script, with its contents
// or only when it is empty.
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/fs/attributes.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "tool/system/codepage.h"

namespace remove_ex::remove_folder_ex {

namespace fs = platform::fs;

struct FolderToRemove {
  std::wstring folder;
  bool if_empty = false;
};

FolderToRemove ParseData(const std::wstring& text) {
  const setup::CustomActionData data(text, L';', L'=');
  FolderToRemove result;
  result.folder =
      winapi::expand_environment_text(utility::TrimChar(data.Get(L"Folder"), L'"').c_str());
  if (result.folder.empty())
    throw setup::Exception(setup::kInvalidDataCode, L"The 'Folder' section is empty!");
  const std::wstring flag = utility::TrimChar(data.Get(L"IfEmpty"), L'"');
  std::wstring lower;
  for (wchar_t c : flag) lower += static_cast<wchar_t>(std::towlower(c));
  result.if_empty = lower == L"true" || flag == L"1";
  return result;
}

DWORD RemoveFolderTree(const std::wstring& folder, logging::ILog& log) {
  if (folder.empty()) return ERROR_INVALID_PARAMETER;
  struct Entry {
    std::wstring path;
    bool directory;
  };
  std::vector<Entry> entries;
  try {
    entries.push_back({folder, true});
    // Depth first: every entry after the folder that holds it.
    for (std::size_t next = 0; next < entries.size(); ++next) {
      if (!entries[next].directory) continue;
      const std::wstring base = utility::EnsureTrailingBackslash(entries[next].path);
      fs::WIN32_FIND_DATAW data;
      std::vector<Entry> children;
      for (auto find = fs::FindFirstFile(base + L"*", &data); find;) {
        if (data.cFileName != L"." && data.cFileName != L"..")
          children.push_back(
              {base + data.cFileName, (data.dwFileAttributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0});
        if (!fs::FindNextFile(find, &data)) break;
      }
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(next) + 1, children.begin(),
                     children.end());
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD code = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->directory) {
      code = fs::RemoveDirectory(it->path);
    } else {
      utility::RemovableFile file(it->path, log);
      code = file.Remove() ? 0 : file.last_error();
    }
    if (code != 0 && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) break;
  }
  return code;
}

bool RemoveEmptyFolder(const std::wstring& folder, logging::ILog& parent) {
  logging::ScopedLogger log(L"remove_ex::remove_folder_ex::RemoveEmptyFolder", parent);
  log.Log(L"Removing folder \"" + folder + L"\" only if it is empty...");
  const DWORD code = fs::RemoveDirectory(folder);
  if (code == 0) {
    log.Log(L"Folder \"" + folder + L"\" removed.");
    return true;
  }
  setup::LogError(code, L"Folder \"" + folder + L"\" wasn't removed. Error", log);
  return code == ERROR_DIR_NOT_EMPTY;
}

bool RemoveDirectoryWithContents(const std::wstring& folder, logging::ILog& parent) {
  logging::ScopedLogger log(L"remove_ex::remove_folder_ex::RemoveDirectoryWithContents", parent);
  log.Log(L"Removing folder \"" + folder + L"\" with contents...");
  const DWORD code = RemoveFolderTree(folder, log);
  if (code == 0) {
    log.Log(L"Folder \"" + folder + L"\" removed.");
    return true;
  }
  setup::LogError(code, L"Folder \"" + folder + L"\" wasn't removed. Error", log);
  return false;
}

}  // namespace remove_ex::remove_folder_ex

PINDRA_EXPORT UINT RemoveFolderEx(pindra::MSIHANDLE install) {
  namespace rf = remove_ex::remove_folder_ex;
  logging::ScopedLogger log(L"RemoveFolderEx", std::make_shared<logging::CALogger>(install));
  try {
    const rf::FolderToRemove target = rf::ParseData(setup::GetCustomActionData(install));
    utility::CheckFolderToRemove(target.folder, L"folder to remove");
    if (!utility::PathExists(target.folder)) {
      log.Log(L"Folder \"" + target.folder + L"\" doesn't exist. Nothing to do.");
      return pindra::kSuccess;
    }
    const bool removed = target.if_empty ? rf::RemoveEmptyFolder(target.folder, log)
                                         : rf::RemoveDirectoryWithContents(target.folder, log);
    if (removed) return pindra::kSuccess;
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
  }
  setup::SetFailCode(install, 901);
  return pindra::kFailure;
}
