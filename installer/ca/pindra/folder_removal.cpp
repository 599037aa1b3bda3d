// RemoveFolderEx: removes one folder named in the script, with its contents
// or only when it is empty.
#include <cwctype>
#include <iterator>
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

// if_empty chooses between RemoveEmptyFolder and RemoveDirectoryWithContents in the entry point.
struct FolderToRemove {
  std::wstring folder;
  bool if_empty = false;
};

// Reads text such as Folder="%TEMP%\old";IfEmpty=True: the quotes are trimmed first, then
// environment variables are expanded, and the emptiness test looks at the expanded path.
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
  // "true" counts in any letter case, and so does "1". Any other text, such as "yes", leaves the
  // flag false, which means the folder goes with its contents.
  result.if_empty = lower == L"true" || flag == L"1";
  return result;
}

// How deep and how large a tree the removal takes on.
constexpr std::size_t kMaxTreeDepth = 256;
// Both limits are tested while the tree is being listed, before the first deletion, so a tree that
// exceeds one is left untouched.
constexpr std::size_t kMaxTreeEntries = 1000000;

// Works in two passes: the first lists the whole tree with an explicit stack instead of recursion,
// the second deletes from the end of the list. For A holding a.txt and B, with b.txt in B, the
// list is A, a.txt, B, b.txt, and the removal goes b.txt, B, a.txt, A. Returns 0 or a Windows
// error code.
DWORD RemoveFolderTree(const std::wstring& folder, logging::ILog& log) {
  if (folder.empty()) return ERROR_INVALID_PARAMETER;
  struct Entry {
    std::wstring path;
    bool directory;
    // A symbolic link, junction or other reparse point: removed itself,
    // never entered, so that its target keeps its files.
    bool link;
    std::size_t depth;
  };
  // Every entry after the folder that holds it (depth first), so that the
  // removal in reverse empties each folder before it goes.
  std::vector<Entry> entries;
  try {
    std::vector<Entry> pending = {{folder, true, false, 0}};
    while (!pending.empty()) {
      Entry entry = std::move(pending.back());
      pending.pop_back();
      if (entries.size() >= kMaxTreeEntries) {
        log.Log(L"The folder \"" + folder + L"\" holds more than " +
                ntos(static_cast<std::uint32_t>(kMaxTreeEntries)) + L" entries!");
        return ERROR_FILENAME_EXCED_RANGE;
      }
      entries.push_back(entry);
      // Files and links are listed but not opened, so nothing behind a link enters the list.
      if (!entry.directory || entry.link) continue;
      // The starting folder has depth 0. A file at depth 256 is accepted, but a folder at that
      // depth is refused before its contents are read, even if it is empty.
      if (entry.depth >= kMaxTreeDepth) {
        log.Log(L"The folder \"" + folder + L"\" is more than " +
                ntos(static_cast<std::uint32_t>(kMaxTreeDepth)) + L" levels deep!");
        return ERROR_FILENAME_EXCED_RANGE;
      }
      const std::wstring base = utility::EnsureTrailingBackslash(entry.path);
      fs::WIN32_FIND_DATAW data;
      std::vector<Entry> children;
      // A folder that cannot be listed adds no children. If it does hold something,
      // RemoveDirectory fails on it in the second pass and the removal stops there.
      for (auto find = fs::FindFirstFile(base + L"*", &data); find;) {
        // Following "." or ".." would lead back into the same folder or out to its parent.
        if (data.cFileName != L"." && data.cFileName != L"..")
          children.push_back(
              {base + data.cFileName, (data.dwFileAttributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0,
               (data.dwFileAttributes & fs::FILE_ATTRIBUTE_REPARSE_POINT) != 0, entry.depth + 1});
        if (!fs::FindNextFile(find, &data)) break;
      }
      // Reversed onto the stack, so that the listing's order is kept.
      pending.insert(pending.end(), std::make_move_iterator(children.rbegin()),
                     std::make_move_iterator(children.rend()));
    }
  } catch (const std::bad_alloc&) {
    // Only the listing pass is inside the try block, so nothing has been deleted when this is
    // returned.
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD code = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->link) {
      // The link goes as a link: a folder link by RemoveDirectory, any
      // other by DeleteFile; neither reaches the target.
      code = it->directory ? fs::RemoveDirectory(it->path) : fs::DeleteFile(it->path);
      if (code == 0) log.Log(L"Removed the link '" + it->path + L"'.");
    } else if (it->directory) {
      code = fs::RemoveDirectory(it->path);
    } else {
      utility::RemovableFile file(it->path, log);
      code = file.Remove() ? 0 : file.last_error();
    }
    // An entry that has vanished since the listing is no obstacle. Any other error ends the loop,
    // and what was deleted up to then stays deleted.
    if (code != 0 && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) break;
  }
  return code;
}

// Makes no emptiness test of its own: RemoveDirectory refuses a folder with contents, so nothing
// can slip in between a test and the removal.
bool RemoveEmptyFolder(const std::wstring& folder, logging::ILog& parent) {
  logging::ScopedLogger log(L"remove_ex::remove_folder_ex::RemoveEmptyFolder", parent);
  log.Log(L"Removing folder \"" + folder + L"\" only if it is empty...");
  const DWORD code = fs::RemoveDirectory(folder);
  if (code == 0) {
    log.Log(L"Folder \"" + folder + L"\" removed.");
    return true;
  }
  setup::LogError(code, L"Folder \"" + folder + L"\" wasn't removed. Error", log);
  // A folder that still has contents is an expected outcome here: it is logged, yet the action
  // succeeds. Other errors make it fail.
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
    // Has to come before any use of the path, since the text is supplied by the script and the
    // removal may take a whole tree.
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
  // Reached both when the removal returned false and when an exception was caught; the successful
  // paths have returned by now.
  setup::SetFailCode(install, 901);
  return pindra::kFailure;
}
