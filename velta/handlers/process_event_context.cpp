#include "velta/handlers/process_event_context.h"

#include <cstring>

#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "velta/detail/settings_log.h"
#include "tool/system/error.h"
#include "tool/system/wow64.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/device_path_resolver.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/sensor_event_ids.h"

namespace VELTA::BL {

namespace {

constexpr char kUsnSource[] = "tool/system/usn_journal/usn_journal.h";
constexpr DWORD kSynchronize = 0x00100000;

}  // namespace

namespace detail {

// The handlers write to the service's "bl" channel: taking the channel a second
// time would configure it again and drop the sinks the service has added.
const logging::logger& HandlersLog() { return SettingsLogger(); }

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (platform::ToLower(text[i]) != platform::ToLower(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::wstring ExpandEnvironment(const wchar_t* text) {
  const DWORD size = winapi::expand_environment_strings(text, nullptr, 0);
  if (size == 0) return text;
  std::wstring out(size, L'\0');
  const DWORD written = winapi::expand_environment_strings(text, out.data(), size);
  if (written == 0 || written > size) return text;
  out.resize(written - 1);
  return out;
}

}  // namespace detail

const char* ToString(SensorEventId id) {
  static constexpr const char* kNames[] = {
      "CreateProcessNotify",
      "ExitProcessNotify",
      "LoadImageNotify",
      "ProcessEnumerationNotify",
      "CreateSuspiciousProcessHandleNotify",
      "DuplicateSuspiciousProcessHandleNotify",
      "KernelProcessHandleNotify",
      "CreateRemoteThreaNotify",
      "ProcessTokenChangeNotify",
      "CreateNewFileNotify",
      "RegistrySetValueKeyNotify",
      "RegistryDeleteValueKeyNotify",
      "RegistryCreateKeyNotify",
      "RegistryDeleteKeyNotify",
      "RegistryRenameKeyNotify",
      "RenameFileNotify",
      "DeleteFileNotify",
      "ChangeFileCreationTimeNotify",
  };
  if (id < CreateProcessNotify || id > ChangeFileCreationTimeNotify) return "Invalid Sensor Event";
  return kNames[id - CreateProcessNotify];
}

// ---- the image provider's defaults: what the handler can do without the
// image trust subsystem ------------------------------------------------------------------------

ImageChange ImageInformationProvider::IsImageModified(const std::wstring&, std::int64_t) {
  return {};
}

std::int64_t ImageInformationProvider::ReadFileUsn(const std::wstring& path) {
  HANDLE file = platform::fs::CreateFileW(
      path, kSynchronize,
      platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_WRITE |
          platform::fs::FILE_SHARE_DELETE,
      nullptr, platform::fs::OPEN_EXISTING, platform::fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    error::throw_last_error(platform::GetLastError(), kUsnSource, __LINE__);
  std::uint8_t buffer[1024] = {};
  DWORD returned = 0;
  const BOOL ok =
      platform::fs::DeviceIoControl(file, platform::fs::FSCTL_READ_FILE_USN_DATA, nullptr, 0,
                                    buffer, sizeof(buffer), &returned, nullptr);
  const DWORD error_code = platform::GetLastError();
  platform::CloseHandle(file);
  if (!ok) error::throw_last_error(error_code, kUsnSource, __LINE__);
  // The record header: the USN lies at byte 24 of a version 2, 3 or 4 record.
  if (returned < 32) error::throw_last_error(ERROR_INVALID_DATA, kUsnSource, __LINE__);
  std::int64_t usn = 0;
  std::memcpy(&usn, buffer + 24, sizeof(usn));
  return usn;
}

std::int32_t ImageInformationProvider::ReadZoneId(const std::wstring&) {
  return 0;
}

void ImageInformationProvider::CollectSignatureInfo(const std::wstring&,
                                                    system_audit::image_info&) {}

system_audit::image_info ImageInformationProvider::DescribeImage(
    const std::wstring& path, const std::vector<std::uint8_t>& md5,
    const std::vector<std::uint8_t>& sha256) {
  system_audit::image_info image(path,
                                 tool::crypt::get_hash_provider()->salted_sha256(path, sha256), 0);
  image.set_image_hash_md5(md5);
  image.set_image_hash_sha256(sha256);
  return image;
}

std::optional<system_audit::image_info> ImageInformationProvider::DescribeScriptFile(
    const std::wstring& path) {
  // Read data, read extended attributes, read attributes; every sharing mode,
  // so the script's own host is never disturbed.
  constexpr DWORD kAccess = 0x89;
  HANDLE file =
      platform::fs::CreateFileW(path, kAccess,
                                platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_WRITE |
                                    platform::fs::FILE_SHARE_DELETE,
                                nullptr, platform::fs::OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error_code = platform::GetLastError();
    HANDLER_LOG(200) << "Unable to set RSH oplock on script='" << platform::WideToUtf8(path)
                     << "': hr=0x" << std::hex << (0x80070000u | (error_code & 0xFFFF));
    return std::nullopt;
  }
  struct Closer {
    HANDLE handle;
    ~Closer() { platform::CloseHandle(handle); }
  } closer{file};
  auto provider = tool::crypt::get_hash_provider();
  std::vector<std::uint8_t> md5(tool::crypt::kMd5Length), sha256(tool::crypt::kSha256Length);
  platform::fs::SetFilePointer(file, 0, nullptr, platform::fs::FILE_BEGIN);
  provider->file_md5(file, md5.data());
  platform::fs::SetFilePointer(file, 0, nullptr, platform::fs::FILE_BEGIN);
  provider->file_sha256(file, sha256.data());
  std::int64_t size = 0;
  platform::fs::GetFileSizeEx(file, &size);
  system_audit::image_info image(path, provider->salted_sha256(path, sha256),
                                 static_cast<std::uint64_t>(size));
  image.set_image_hash_md5(std::move(md5));
  image.set_image_hash_sha256(std::move(sha256));
  return image;
}

// ---- paths ------------------------------------------------------------------------------------

std::wstring ProcessEventContext::ToDosPath(const std::wstring& native_path) {
  return DevicePathResolver::TryToDosPath(native_path);
}

}  // namespace VELTA::BL
