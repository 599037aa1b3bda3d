// The entries of one folder read with the native folder scan, record by
// record as the file system hands them out ("." and ".." included).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/win_types.h"

namespace winapi::kernel {

// One FILE_DIRECTORY_INFORMATION record: a view into the scan buffer, valid
// during the callback.
struct directory_entry {
  std::uint32_t file_index = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t end_of_file = 0;
  std::int64_t allocation_size = 0;
  DWORD attributes = 0;
  std::wstring name;
};

// Opens the folder (FILE_READ_DATA, sharing read and write, backup semantics)
// and hands each record to `callback` in order until it returns false or the
// scan ends; returns the number handed over. Throws error::win32exception from
// "tool/system/kernel" when ntdll.dll does not load (line 142) or the folder
// does not open (line 149), with the Win32 code of the failure.
std::size_t for_each_directory_entry(const std::wstring& directory,
                                     const std::function<bool(const directory_entry&)>& callback);

}  // namespace winapi::kernel
