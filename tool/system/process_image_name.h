// The full image path of a process by its id, through the name call of the
// Windows release the process runs on, with NT device paths turned into
// drive-letter (or UNC) paths.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/win_types.h"
#include "platform/module/module.h"

namespace winapi {

// A path of the form "\Device\HarddiskVolume2\dir\file" with its device
// replaced by the drive letter that names it ("C:\dir\file"); false (path
// unchanged) when no drive's device begins the path. Raises
// error::win32exception when the drive list or a drive's device cannot be read.
bool device_path_to_dos_path(const wchar_t* path, std::size_t length, std::wstring& dos_path);

// The longest path the name calls are given room for (UNICODE_STRING's limit):
// a buffer never grows beyond it.
inline constexpr DWORD kMaxImagePathCharacters = 32767;

template <class Char>
class process_image_name;

template <>
class process_image_name<wchar_t> {
 public:
  class name_resolver {
   public:
    virtual ~name_resolver() = default;
    // The image path of the process; raises error::win32exception (source
    // tool/system/winapi) when the process cannot be opened or the call fails.
    virtual void resolve(DWORD pid, std::wstring& path) = 0;
  };
  class nt_name_resolver;
  class xp_name_resolver;
  class vista_name_resolver;

  // Reads the Windows version and loads the library of its resolver:
  // Kernel32.dll from Windows Vista on, psapi.dll before.
  process_image_name();
  ~process_image_name();
  process_image_name(const process_image_name&) = delete;
  process_image_name& operator=(const process_image_name&) = delete;

  void resolve(DWORD pid, std::wstring& path) { resolver_->resolve(pid, path); }

 private:
  platform::HMODULE module_ = nullptr;
  std::unique_ptr<name_resolver> resolver_;
};

}  // namespace winapi
