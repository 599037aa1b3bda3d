#include "platform/fs/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/fs/path.h"

namespace platform::fs {

bool IsPrivateFile(const std::wstring& windows_path, std::string* why) {
  auto refuse = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  const auto file = TryToHostPath(windows_path);
  if (!file) return refuse("no such path");
  return IsPrivateHostFile(*file, why);
}

bool IsPrivateHostFile(const std::filesystem::path& host_file, std::string* why) {
  auto refuse = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  const auto* file = &host_file;
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0) return refuse("missing");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("owned by another account");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("writable by others");
  struct stat dir {};
  if (::stat(file->parent_path().c_str(), &dir) != 0) return refuse("folder missing");
  if (dir.st_uid != ::geteuid() && dir.st_uid != 0) {
    return refuse("folder owned by another account");
  }
  if (dir.st_mode & (S_IWGRP | S_IWOTH)) return refuse("folder writable by others");
  return true;
}

}  // namespace platform::fs
