#include "tool/system/recursive_file_iterator.h"

#include <cwctype>

#include "platform/base/handle.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"

namespace winapi {

namespace {

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

bool IsFolder(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

recursive_file_iterator::recursive_file_iterator(std::wstring_view directory, links mode)
    : recursive_file_iterator(directory, L"*", mode) {}

recursive_file_iterator::recursive_file_iterator(std::wstring_view directory,
                                                 std::wstring_view pattern, links mode)
    : mode_(mode) {
  // The folder itself counts as entered, so a link back to it ends there.
  if (const std::wstring root = resolve(std::wstring(directory)); !root.empty())
    entered_.insert(Upper(root));
  levels_.emplace_back(directory, pattern);
  pop_exhausted();
}

bool recursive_file_iterator::is_link() const {
  const auto& d = data();
  return IsFolder(d) && (d.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT) &&
         (d.dwReserved0 == platform::fs::IO_REPARSE_TAG_SYMLINK ||
          d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

std::wstring recursive_file_iterator::resolve(const std::wstring& path) {
  HANDLE handle = platform::fs::CreateFileW(
      path, platform::fs::FILE_READ_ATTRIBUTES, platform::fs::FILE_SHARE_ALL, nullptr,
      platform::fs::OPEN_EXISTING, platform::fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return std::wstring();
  std::wstring target(32768, L'\0');
  const DWORD size = platform::fs::GetFinalPathNameByHandleW(handle, target.data(),
                                                             static_cast<DWORD>(target.size()), 0);
  platform::CloseHandle(handle);
  if (size == 0 || size >= target.size()) return std::wstring();
  target.resize(size);
  if (target.starts_with(L"\\\\?\\UNC\\"))
    target = L"\\\\" + target.substr(8);
  else if (target.starts_with(L"\\\\?\\"))
    target.erase(0, 4);
  return target;
}

void recursive_file_iterator::next() {
  if (end()) return;
  std::wstring descend;
  if (IsFolder(data())) {
    if (!is_link()) {
      descend = full_path();
    } else if (mode_ == links::follow) {
      const std::wstring target = resolve(full_path());
      if (!target.empty() && entered_.insert(Upper(target)).second) descend = target;
    }
  }
  if (!descend.empty()) {
    find_file_iterator level(descend);
    if (!level.end()) {
      levels_.push_back(std::move(level));
      return;
    }
  }
  levels_.back().next();
  pop_exhausted();
}

void recursive_file_iterator::pop_exhausted() {
  while (!levels_.empty() && levels_.back().end()) {
    levels_.pop_back();
    if (!levels_.empty()) levels_.back().next();
  }
}

}  // namespace winapi
