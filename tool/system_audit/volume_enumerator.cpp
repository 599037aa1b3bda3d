#include "tool/system_audit/volume_enumerator.h"

#include <cstring>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_file.h"
#include "platform/fs/volumes.h"
#include "platform/module/module.h"
#include "tool/system/error.h"
#include "tool/system_audit/logger.h"

namespace {

constexpr DWORD kSynchronize = 0x00100000u;  // SYNCHRONIZE

namespace fs = platform::fs;

constexpr const char* kSource = "tool/system_audit/volume_enumerator";
constexpr DWORD kNameChars = 260;

using NtQueryVolumeInformationFileFn = NTSTATUS (*)(HANDLE, fs::IO_STATUS_BLOCK*, void*, ULONG,
                                                    ULONG);

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::string Hex(NTSTATUS status) {
  std::ostringstream out;
  out << std::hex << static_cast<std::uint32_t>(status);
  return out.str();
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) platform::CloseHandle(handle);
  }
};

// The per-volume queries; raises for a volume it cannot open, after filling
// what it could.
void QueryVolume(NtQueryVolumeInformationFileFn query, volume_info& info) {
  std::wstring path = info.volume_name;
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  HandleCloser volume{fs::CreateFileW(path, kSynchronize | fs::FILE_READ_DATA, fs::FILE_SHARE_ALL,
                                      nullptr, fs::OPEN_EXISTING, 0, nullptr)};
  if (volume.handle == INVALID_HANDLE_VALUE)
    throw error::win32exception(
        platform::GetLastError(), kSource, __LINE__,
        "CreateFileW(" + platform::WideToUtf8(info.volume_name) + ") failed");
  // QueryDosDeviceW takes the name without "\\?\".
  const std::wstring bare = path.substr(path.rfind(L"\\\\?\\", 0) == 0 ? 4 : 0);
  wchar_t device[kNameChars + 1] = {};
  if (fs::QueryDosDeviceW(bare.c_str(), device, kNameChars)) info.device_name = device;
  wchar_t dos[kNameChars + 1] = {};
  if (fs::FilterGetDosName(device, dos, kNameChars) >= 0 && dos[0] != L'\0') {
    info.drive_type = fs::GetDriveTypeW(dos);
    info.dos_name = dos;
    if (!info.dos_name.empty() && info.dos_name.back() == L':') info.dos_name.pop_back();
  }

  std::vector<std::uint8_t> buffer(4096);
  fs::IO_STATUS_BLOCK io;
  NTSTATUS status = query(volume.handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                          fs::FileFsVolumeInformation);
  if (status >= 0) {
    info.creation_time = U64(buffer.data());
    info.serial_number = U32(buffer.data() + 8);
    const std::size_t label_bytes = std::min<std::size_t>(
        U32(buffer.data() + 12), buffer.size() - fs::kFsVolumeInformationHeader);
    info.label = platform::Utf16LeDecode(buffer.data() + fs::kFsVolumeInformationHeader,
                                         label_bytes & ~std::size_t{1});
  } else {
    system_audit::logger().stream(200)
        << "Query NtQueryVolumeInformationFile(FileFsVolumeInformation) failed: status=0x"
        << Hex(status);
  }
  status = query(volume.handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                 fs::FileFsSizeInformation);
  if (status >= 0) {
    info.total_allocation_units = U64(buffer.data());
    info.available_allocation_units = U64(buffer.data() + 8);
    info.sectors_per_allocation_unit = U32(buffer.data() + 16);
    info.bytes_per_sector = U32(buffer.data() + 20);
  } else {
    system_audit::logger().stream(200)
        << "Query NtQueryVolumeInformationFile(FileFsSizeInformation) failed: status=0x"
        << Hex(status);
  }
  status = query(volume.handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                 fs::FileFsAttributeInformation);
  if (status >= 0) {
    info.file_system_flags = U32(buffer.data());
    const std::size_t name_bytes = std::min<std::size_t>(
        U32(buffer.data() + 8), buffer.size() - fs::kFsAttributeInformationHeader);
    info.file_system_name = platform::Utf16LeDecode(
        buffer.data() + fs::kFsAttributeInformationHeader, name_bytes & ~std::size_t{1});
    info.recognized = info.file_system_name != L"RAW";
  } else {
    system_audit::logger().stream(200)
        << "Query NtQueryVolumeInformationFile(FileFsAttributeInformation) failed: status=0x"
        << Hex(status);
  }
}

bool NotCancelled(const std::atomic<bool>* cancel) {
  return cancel == nullptr || !cancel->load();
}

std::vector<volume_info> Enumerate(const std::atomic<bool>* cancel) {
  std::vector<volume_info> volumes;
  try {
    platform::HMODULE ntdll = platform::LoadLibrary(L"ntdll.dll");
    if (!ntdll) throw error::win32exception(platform::GetLastError(), kSource, __LINE__);
    const auto query = platform::GetProcAddressAs<NtQueryVolumeInformationFileFn>(
        ntdll, "NtQueryVolumeInformationFile");
    if (!query) throw error::win32exception(platform::GetLastError(), kSource, __LINE__);
    wchar_t name[kNameChars + 1] = {};
    HANDLE find = fs::FindFirstVolumeW(name, kNameChars);
    if (find == INVALID_HANDLE_VALUE) return volumes;
    struct FindCloser {
      HANDLE find;
      ~FindCloser() { fs::FindVolumeClose(find); }
    } closer{find};
    do {
      const std::wstring_view text = name;
      if (text.size() <= 4 || text.substr(0, 4) != L"\\\\?\\" || text.back() != L'\\')
        throw error::win32exception(ERROR_BAD_PATHNAME, kSource, __LINE__);
      volume_info info;
      info.volume_name = name;
      try {
        QueryVolume(query, info);
      } catch (const std::exception& e) {
        system_audit::logger().stream(200) << "Unable to query volume info: " << e.what();
      }
      volumes.push_back(std::move(info));
    } while (NotCancelled(cancel) && fs::FindNextVolumeW(find, name, kNameChars));
  } catch (const std::exception& e) {
    system_audit::logger().stream(200) << "volume_enumerator::enumerate failed: " << e.what();
  }
  return volumes;
}

}  // namespace

std::vector<volume_info> volume_enumerator::enumerate() {
  return Enumerate(nullptr);
}

std::vector<volume_info> volume_enumerator::enumerate(const std::atomic<bool>& cancel) {
  return Enumerate(&cancel);
}

std::wstring volume_enumerator::file_system_flags_text(DWORD flags) {
  static constexpr struct {
    DWORD bit;
    const wchar_t* name;
  } kNames[] = {{0x1, L"FILE_CASE_SENSITIVE_SEARCH"},
                {0x2, L"FILE_CASE_PRESERVED_NAMES"},
                {0x4, L"FILE_UNICODE_ON_DISK"},
                {0x8, L"FILE_PERSISTENT_ACLS"},
                {0x10, L"FILE_FILE_COMPRESSION"},
                {0x20, L"FILE_VOLUME_QUOTAS"},
                {0x40, L"FILE_SUPPORTS_SPARSE_FILES"},
                {0x80, L"FILE_SUPPORTS_REPARSE_POINTS"},
                {0x100, L"FILE_SUPPORTS_REMOTE_STORAGE"},
                {0x8000, L"FILE_VOLUME_IS_COMPRESSED"},
                {0x10000, L"FILE_SUPPORTS_OBJECT_IDS"},
                {0x20000, L"FILE_SUPPORTS_ENCRYPTION"},
                {0x80000, L"FILE_READ_ONLY_VOLUME"},
                {0x100000, L"FILE_SEQUENTIAL_WRITE_ONCE"},
                {0x200000, L"FILE_SUPPORTS_TRANSACTIONS"},
                {0x400000, L"FILE_SUPPORTS_HARD_LINKS"},
                {0x800000, L"FILE_SUPPORTS_EXTENDED_ATTRIBUTES"},
                {0x1000000, L"FILE_SUPPORTS_OPEN_BY_FILE_ID"},
                {0x2000000, L"FILE_SUPPORTS_USN_JOURNAL"},
                {0x4000000, L"FILE_SUPPORTS_INTEGRITY_STREAMS"},
                {0x8000000, L"FILE_SUPPORTS_BLOCK_REFCOUNTING"},
                {0x10000000, L"FILE_SUPPORTS_SPARSE_VDL"},
                {0x20000000, L"FILE_DAX_VOLUME"},
                {0x40000000, L"FILE_SUPPORTS_GHOSTING"}};
  std::wstring text;
  for (const auto& entry : kNames) {
    if (!(flags & entry.bit)) continue;
    if (!text.empty()) text += L' ';
    text += entry.name;
  }
  return text;
}

std::wstring volume_enumerator::drive_type_text(UINT type) {
  switch (type) {
    case 1:
      return L"DRIVE_NO_ROOT_DIR";
    case 2:
      return L"DRIVE_REMOVABLE";
    case 3:
      return L"DRIVE_FIXED";
    case 4:
      return L"DRIVE_REMOTE";
    case 5:
      return L"DRIVE_CDROM";
    case 6:
      return L"DRIVE_RAMDISK";
    default:
      return L"DRIVE_UNKNOWN";
  }
}
