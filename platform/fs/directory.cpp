#include "platform/fs/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/path.h"

namespace platform::fs {

DWORD ListDirectory(std::wstring_view windows_folder, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_folder, &error);
  if (!host) return error;
  std::error_code ec;
  if (!std::filesystem::is_directory(*host, ec)) return ERROR_PATH_NOT_FOUND;
  std::filesystem::directory_iterator it(*host, ec);
  if (ec) return Win32FromErrno(ec.value(), ErrnoContext::kPath);
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Win32FromErrno(ec.value(), ErrnoContext::kPath);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // removed meanwhile
    DirectoryEntry entry;
    entry.name = Utf8ToWide(it->path().filename().string());
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.last_write_time = UnixSecondsToFileTime(st.st_mtim.tv_sec) +
                            static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    entries->push_back(std::move(entry));
  }
  return ERROR_SUCCESS;
}


}  // namespace platform::fs
