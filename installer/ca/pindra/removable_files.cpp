#include "installer/ca/pindra/removable_files.h"

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"
#include "platform/base/error.h"
#include "platform/fs/attributes.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "tool/system/codepage.h"
#include "tool/system/winapi.h"

namespace utility {

namespace fs = platform::fs;

constexpr HRESULT kBadPathCode = static_cast<HRESULT>(0x800700A1u);

bool PathExists(const std::wstring& path) {
  if (fs::GetFileAttributes(path) != fs::INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = platform::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
         error != ERROR_BAD_NETPATH && error != ERROR_INVALID_NAME;
}

RemovableFile::RemovableFile(const std::wstring& path, logging::ILog& log)
    : path_(path), log_(log) {
  if (path_.empty()) throw setup::Exception(kBadPathCode, L"File path is empty!");
}

bool RemovableFile::Remove() {
  logging::ScopedLogger log(L"utility::RemovableFile::Remove", log_);
  if (!PathExists(path_)) {
    last_error_ = ERROR_FILE_NOT_FOUND;
    log.Log(L"The \"" + path_ + L"\" doesn't exist. Nothing to do!");
    return true;
  }
  RemoveReadonly();
  if (TryToDelete()) return true;
  return MarkToDeleteOnReboot(TryToMoveFile());
}

bool RemovableFile::RemoveReadonly() {
  logging::ScopedLogger log(L"utility::RemovableFile::RemoveReadonly", log_);
  const DWORD attributes = fs::GetFileAttributes(path_);
  DWORD result = attributes == fs::INVALID_FILE_ATTRIBUTES ? platform::GetLastError() : 0;
  if (result == 0 && (attributes & fs::FILE_ATTRIBUTE_READONLY))
    result = fs::SetFileAttributes(path_, attributes & ~fs::FILE_ATTRIBUTE_READONLY);
  if (result == 0) return true;
  last_error_ = result;
  setup::LogError(
      result, L"Warning: failed to remove readonly attribute from file \"" + path_ + L"\",", log);
  return false;
}

bool RemovableFile::TryToDelete() {
  logging::ScopedLogger log(L"utility::RemovableFile::TryToDelete", log_);
  const DWORD result = fs::DeleteFile(path_);
  if (result == 0) {
    last_error_ = 0;
    log.Log(L"Removed '" + path_ + L"'.");
    return true;
  }
  last_error_ = result;
  setup::LogError(result, L"Failed to delete file \"" + path_ + L"\",", log);
  return false;
}

std::wstring RemovableFile::GetConfigMsiFolder(wchar_t drive) {
  logging::ScopedLogger log(L"utility::RemovableFile::GetConfigMsiFolder", log_);
  const std::wstring folder = std::wstring(1, drive) + L":\\Config.Msi\\";
  try {
    if (!PathExists(folder)) {
      winapi::create_directories(folder);
      const DWORD attributes = fs::GetFileAttributes(folder);
      if (attributes != fs::INVALID_FILE_ATTRIBUTES)
        fs::SetFileAttributes(folder,
                              attributes | fs::FILE_ATTRIBUTE_HIDDEN | fs::FILE_ATTRIBUTE_SYSTEM);
    }
    return folder;
  } catch (const std::exception& error) {
    log.Log(L"Warning: failed to create folder '" + folder + L"'(" + conv_to_wchar(error.what()) +
            L")!");
    return {};
  }
}

std::wstring RemovableFile::MakeParkingName() {
  std::wstring folder;
  if (path_.size() >= 2 && path_[1] == L':') folder = GetConfigMsiFolder(path_[0]);
  if (folder.empty()) folder = SplitPath(path_).first;
  return folder + winapi::query_performance_counter_text() + L".rbf";
}

std::wstring RemovableFile::TryToMoveFile() {
  logging::ScopedLogger log(L"utility::RemovableFile::TryToMoveFile", log_);
  const std::wstring parking = MakeParkingName();
  log.Log(L"Moving file to \"" + parking + L"\"...");
  const DWORD result = fs::MoveFileEx(path_, parking, 0);
  if (result == 0) return parking;
  last_error_ = result;
  setup::LogError(result, L"Warning: Failed to move file,", log);
  return path_;
}

bool RemovableFile::MarkToDeleteOnReboot(const std::wstring& target) {
  logging::ScopedLogger log(L"utility::RemovableFile::MarkToDeleteOnReboot", log_);
  log.Log(L"Marking file to \"" + target + L"\" for deletion on system reboot...");
  const DWORD result = fs::MoveFileEx(target, L"", fs::MOVEFILE_DELAY_UNTIL_REBOOT);
  if (result == 0) {
    last_error_ = 0;
    log.Log(L"File '" + path_ + L"(" + target + L")' will be deleted on reboot.");
    return true;
  }
  last_error_ = result;
  setup::LogError(result, L"Failed to mark file to be deleted on reboot,", log);
  return false;
}

EnumeratedFiles::EnumeratedFiles(const std::wstring& folder, const std::wstring& mask,
                                 logging::ILog& log)
    : log_(L"", log) {
  if (folder.empty()) throw setup::Exception(kBadPathCode, L"Path is empty!");
  logging::ScopedLogger scope(L"utility::EnumeratedFiles::EnumFiles", log_);
  const std::wstring base = EnsureTrailingBackslash(folder);
  fs::WIN32_FIND_DATAW data;
  for (auto find = fs::FindFirstFile(base + (mask.empty() ? L"*" : mask), &data); find;) {
    if (data.dwFileAttributes & fs::FILE_ATTRIBUTE_DIRECTORY) {
      if (data.cFileName != L"." && data.cFileName != L"..") has_subfolders_ = true;
    } else {
      names_.push_back(data.cFileName);
      paths_.push_back(base + data.cFileName);
      scope.Log(L"Found file '" + data.cFileName + L"'.");
    }
    if (!fs::FindNextFile(find, &data)) break;
  }
  if (names_.empty() && !has_subfolders_) scope.Log(L"No files found in '" + base + L"'.");
}

}  // namespace utility
