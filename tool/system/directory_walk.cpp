#include "tool/system/directory_walk.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_open.h"
#include "platform/module/module.h"
#include "tool/system/error.h"

namespace winapi::kernel {

namespace {

constexpr const char* kSource = "tool/system/kernel";
constexpr std::size_t kScanBuffer = 0x24000;

using NtQueryDirectoryFileFn = NTSTATUS (*)(HANDLE, HANDLE, void*, void*,
                                            platform::fs::IO_STATUS_BLOCK*, void*, ULONG, ULONG,
                                            BOOLEAN, const platform::fs::UNICODE_STRING*, BOOLEAN);

struct ModuleRef {
  platform::HMODULE module;
  ~ModuleRef() {
    if (module) platform::FreeLibrary(module);
  }
};

struct HandleRef {
  HANDLE handle;
  ~HandleRef() {
    if (handle != INVALID_HANDLE_VALUE) platform::CloseHandle(handle);
  }
};

template <class T>
T Load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::size_t for_each_directory_entry(const std::wstring& directory,
                                     const std::function<bool(const directory_entry&)>& callback) {
  const ModuleRef ntdll{platform::LoadLibrary(L"ntdll.dll")};
  if (!ntdll.module)
    error::throw_win32_error(platform::GetLastError(), kSource, 142,
                             "unable to load get ntdll.dll");
  auto query =
      platform::GetProcAddressAs<NtQueryDirectoryFileFn>(ntdll.module, "NtQueryDirectoryFile");
  if (!query)
    error::throw_win32_error(platform::GetLastError(), kSource, 142,
                             "unable to load get ntdll.dll");
  const HandleRef folder{platform::fs::CreateFileW(
      directory, platform::fs::FILE_READ_DATA,
      platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_WRITE, nullptr,
      platform::fs::OPEN_EXISTING, platform::fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (folder.handle == INVALID_HANDLE_VALUE)
    error::throw_win32_error(platform::GetLastError(), kSource, 149,
                             "unable to open existing file directory");

  std::vector<std::uint8_t> buffer(kScanBuffer);
  std::size_t handed = 0;
  for (bool restart = true;; restart = false) {
    platform::fs::IO_STATUS_BLOCK status;
    const NTSTATUS result =
        query(folder.handle, nullptr, nullptr, nullptr, &status, buffer.data(),
              static_cast<ULONG>(buffer.size()), platform::fs::FileDirectoryInformation, 0, nullptr,
              restart ? 1 : 0);
    // A failed read (the end included) ends the scan.
    if (result < 0 || result == platform::fs::STATUS_NO_MORE_FILES) return handed;
    const std::size_t used = std::min<std::size_t>(status.Information, buffer.size());
    // Every record is checked to lie inside what the scan answered.
    for (std::size_t at = 0;;) {
      if (used < platform::fs::kFileDirectoryInformationHeader ||
          at > used - platform::fs::kFileDirectoryInformationHeader)
        return handed;
      const std::uint8_t* record = buffer.data() + at;
      const auto next = Load<std::uint32_t>(record);
      const auto name_bytes = Load<std::uint32_t>(record + 60);
      const std::size_t room = used - at - platform::fs::kFileDirectoryInformationHeader;
      directory_entry entry;
      entry.file_index = Load<std::uint32_t>(record + 4);
      entry.creation_time = Load<std::int64_t>(record + 8);
      entry.last_access_time = Load<std::int64_t>(record + 16);
      entry.last_write_time = Load<std::int64_t>(record + 24);
      entry.change_time = Load<std::int64_t>(record + 32);
      entry.end_of_file = Load<std::int64_t>(record + 40);
      entry.allocation_size = Load<std::int64_t>(record + 48);
      entry.attributes = Load<std::uint32_t>(record + 56);
      const std::size_t characters = std::min<std::size_t>(name_bytes, room) / 2;
      entry.name.reserve(characters);
      for (std::size_t i = 0; i < characters; ++i)
        entry.name.push_back(static_cast<wchar_t>(
            Load<std::uint16_t>(record + platform::fs::kFileDirectoryInformationHeader + 2 * i)));
      ++handed;
      if (!callback(entry)) return handed;
      if (next == 0) break;
      at += next;
    }
  }
}

}  // namespace winapi::kernel
