#include "tool/system/kernel.h"

#include <cstdint>

#include <cwchar>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/win_types.h"
#include "platform/fs/object_namespace.h"
#include "platform/fs/volumes.h"
#include "platform/module/module.h"
#include "tool/system/error.h"
#include "tool/system/wow64.h"

namespace winapi {

namespace {

using platform::fs::OBJECT_ATTRIBUTES;
using platform::fs::OBJECT_DIRECTORY_INFORMATION;
using platform::fs::UNICODE_STRING;

using OpenDirectoryFn = NTSTATUS (*)(HANDLE*, DWORD, const OBJECT_ATTRIBUTES*);
using QueryDirectoryFn = NTSTATUS (*)(HANDLE, void*, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
using CloseFn = NTSTATUS (*)(HANDLE);

constexpr ULONG kListingBufferSize = 8192;

class directory_handle {
 public:
  directory_handle(HANDLE handle, CloseFn close) : handle_(handle), close_(close) {}
  ~directory_handle() {
    if (handle_ && close_) close_(handle_);
  }
  directory_handle(const directory_handle&) = delete;
  directory_handle& operator=(const directory_handle&) = delete;

 private:
  HANDLE handle_;
  CloseFn close_;
};

std::wstring counted_text(const UNICODE_STRING& s, const std::uint8_t* buffer, ULONG filled) {
  // Only characters inside the bytes the call filled are read.
  const auto* at = reinterpret_cast<const std::uint8_t*>(s.Buffer);
  const std::size_t chars = s.Length / 2;
  if (at == nullptr || at < buffer || at > buffer + filled ||
      chars > (buffer + filled - at) / sizeof(wchar_t))
    return {};
  return std::wstring(s.Buffer, chars);
}

}  // namespace

std::vector<std::wstring> list_object_directory(const std::wstring& directory,
                                                const std::wstring& type) {
  module_guard ntdll(platform::LoadLibrary(L"ntdll.dll"));
  if (!ntdll.get()) error::throw_last_error(platform::GetLastError(), kKernelSource, 25);
  const auto open = platform::GetProcAddressAs<OpenDirectoryFn>(ntdll.get(), "NtOpenDirectoryObject");
  if (!open) error::throw_last_error(platform::GetLastError(), kKernelSource, 39);
  const auto query =
      platform::GetProcAddressAs<QueryDirectoryFn>(ntdll.get(), "NtQueryDirectoryObject");
  if (!query) error::throw_last_error(platform::GetLastError(), kKernelSource, 42);
  const auto close = platform::GetProcAddressAs<CloseFn>(ntdll.get(), "NtClose");

  std::wstring path = directory;
  UNICODE_STRING name;
  name.Buffer = path.data();
  name.Length = static_cast<USHORT>(path.size() * 2);
  name.MaximumLength = static_cast<USHORT>((path.size() + 1) * 2);
  OBJECT_ATTRIBUTES attributes;
  attributes.ObjectName = &name;
  HANDLE handle = nullptr;
  const NTSTATUS opened = open(
      &handle, platform::fs::DIRECTORY_QUERY | platform::fs::DIRECTORY_TRAVERSE, &attributes);
  if (opened == STATUS_OBJECT_NAME_NOT_FOUND) return {};
  if (!NT_SUCCESS(opened))
    error::throw_last_error(static_cast<DWORD>(opened), kKernelSource, 52);
  directory_handle guard(handle, close);

  std::vector<std::wstring> names;
  alignas(8) std::uint8_t buffer[kListingBufferSize];
  ULONG context = 0;
  for (bool first = true;; first = false) {
    const ULONG before = context;
    ULONG returned = 0;
    const NTSTATUS status =
        query(handle, buffer, sizeof(buffer), 0, first ? 1 : 0, &context, &returned);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) error::throw_last_error(static_cast<DWORD>(status), kKernelSource, 68);
    // The count comes from the context's advance; only records that lie inside
    // the bytes returned are read, and the zero record ends them early.
    const ULONG filled = returned < sizeof(buffer) ? returned : ULONG{sizeof(buffer)};
    const std::size_t fit = filled / sizeof(OBJECT_DIRECTORY_INFORMATION);
    const std::size_t count = context > before ? context - before : 0;
    const auto* records = reinterpret_cast<const OBJECT_DIRECTORY_INFORMATION*>(buffer);
    for (std::size_t i = 0; i < count && i < fit; ++i) {
      const auto& record = records[i];
      if (record.Name.Buffer == nullptr && record.TypeName.Buffer == nullptr) break;
      if (counted_text(record.TypeName, buffer, filled) == type)
        names.push_back(counted_text(record.Name, buffer, filled));
    }
    if (status != platform::fs::STATUS_MORE_ENTRIES) break;
  }
  return names;
}

bool is_drive_name(std::wstring_view name) { return name.size() == 2 && name[1] == L':'; }

std::vector<std::wstring> get_dos_drives() {
  std::vector<std::wstring> drives;
  for (const auto& session : list_object_directory(L"\\Sessions", L"Directory")) {
    const std::wstring devices = L"\\Sessions\\" + session + L"\\DosDevices";
    for (const auto& logon : list_object_directory(devices, L"Directory")) {
      for (auto& link : list_object_directory(devices + L"\\" + logon, L"SymbolicLink"))
        if (is_drive_name(link)) drives.push_back(std::move(link));
    }
  }
  for (auto& link : list_object_directory(L"\\GLOBAL??", L"SymbolicLink"))
    if (is_drive_name(link)) drives.push_back(std::move(link));
  return drives;
}

}  // namespace winapi

namespace device_path_resolver {

std::wstring find_drive_letter(std::wstring_view volume) {
  wchar_t roots[259] = {};
  const DWORD length = platform::fs::GetLogicalDriveStringsW(259, roots);
  if (length == 0 || length >= 259) return {};
  for (const wchar_t* root = roots; *root; root += std::wcslen(root) + 1) {
    const std::wstring drive(root, 2);
    wchar_t device[260] = {};
    if (platform::fs::QueryDosDeviceW(drive.c_str(), device, 260) == 0) continue;
    if (platform::EqualsNoCase(device, volume)) return drive;
  }
  return {};
}

}  // namespace device_path_resolver
