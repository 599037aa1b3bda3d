#include "tool/system/fsid.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

#include "platform/base/debug_output.h"
#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_file.h"
#include "platform/fs/operations.h"
#include "platform/fs/volumes.h"
#include "tool/system/error.h"

namespace winapi {

namespace {

constexpr const char* kFsidSource = "tool\\system\\fsid";
constexpr DWORD kUnsupportedFileSystem = 0xD00000BBu;  // STATUS_NOT_SUPPORTED as an HRESULT

// An NTSTATUS failure as an HRESULT (the facility bit set).
[[noreturn]] void ThrowStatus(NTSTATUS status, int line) {
  error::throw_win32_error(static_cast<DWORD>(status) | 0x10000000u, kFsidSource, line,
                           "file system id query failed");
}

std::wstring FsidUpper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

}  // namespace

bool get_file_system_id(const std::wstring& path, FileSystemId& id, std::string& error_text) {
  try {
    const DWORD attributes = platform::fs::GetFileAttributes(path);
    const bool folder = attributes != platform::fs::INVALID_FILE_ATTRIBUTES &&
                        (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY);
    HANDLE handle = platform::fs::CreateFileW(
        path, folder ? (0x00100000u | 0x0001u) : (0x00100000u | platform::fs::FILE_READ_ATTRIBUTES),
        platform::fs::FILE_SHARE_ALL, nullptr, platform::fs::OPEN_EXISTING,
        folder ? platform::fs::FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
      error::throw_last_error(platform::GetLastError(), kFsidSource, __LINE__);
    struct Closer {
      HANDLE h;
      ~Closer() { platform::CloseHandle(h); }
    } closer{handle};

    platform::fs::IO_STATUS_BLOCK status;
    std::uint8_t attribute_info[1024] = {};
    NTSTATUS nt = platform::fs::NtQueryVolumeInformationFile(
        handle, &status, attribute_info, sizeof attribute_info,
        platform::fs::FileFsAttributeInformation);
    if (nt < 0) ThrowStatus(nt, __LINE__);
    std::uint32_t name_length = 0;
    std::memcpy(&name_length, attribute_info + 8, 4);
    name_length = std::min<std::uint32_t>(name_length, sizeof attribute_info - 12);
    const std::wstring file_system =
        FsidUpper(platform::Utf16LeDecode(attribute_info + 12, name_length));

    FileSystemId result;
    if (file_system == L"NTFS") {
      std::uint8_t object_id[64] = {};
      nt = platform::fs::NtQueryVolumeInformationFile(handle, &status, object_id, sizeof object_id,
                                                      platform::fs::FileFsObjectIdInformation);
      if (nt < 0) ThrowStatus(nt, __LINE__);
      std::memcpy(result.volume_id.data(), object_id, 16);
      std::uint64_t index = 0;
      nt = platform::fs::NtQueryInformationFile(handle, &status, &index, sizeof index,
                                                platform::fs::FileInternalInformation);
      if (nt < 0) ThrowStatus(nt, __LINE__);
      std::memcpy(result.file_id.data(), &index, 8);
    } else {
      // ReFS volumes are not offered by this host; every other file system has no ids.
      error::throw_win32_error(
          kUnsupportedFileSystem, kFsidSource, __LINE__,
          "unsupported file system: " + platform::WideToUtf8(file_system) + " (0xd00000bb)");
    }
    id = result;
    return true;
  } catch (const std::exception& e) {
    error_text = e.what();
    platform::OutputDebugStringA((error_text + "\n").c_str());
    return false;
  }
}

std::wstring get_reparse_target(const std::wstring& path) {
  DWORD tag = 0;
  std::wstring target;
  if (platform::fs::GetReparsePoint(path, &tag, &target) != 0) return {};
  // Only Microsoft tags carry a layout we read.
  if ((tag & 0x80000000u) == 0) return {};
  if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  return target;
}

}  // namespace winapi
