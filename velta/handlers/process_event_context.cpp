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
#include "tool/system_audit/image_info_provider.h"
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

ImageChange ImageInformationProvider::IsImageModified(const std::wstring& path,
                                                      std::int64_t recorded_usn) {
  std::uint64_t time = 0;
  DWORD reason = 0;
  ImageChange change;
  // The journal can be read from the USN without a close record there; the
  // change time is then unknown, and no change is reported rather than a
  // stored modification time being replaced by zero.
  if (system_audit::image_info_provider::is_image_modified(path, recorded_usn, time, reason) &&
      time != 0) {
    change.changed = true;
    change.change_time = time;
    change.reason = reason;
  }
  return change;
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

std::int32_t ImageInformationProvider::ReadZoneId(const std::wstring& path) {
  return system_audit::image_info_provider::get_zone_id(path);
}

void ImageInformationProvider::CollectSignatureInfo(const std::wstring& path,
                                                    system_audit::image_info& record) {
  system_audit::image_info_provider::collect_signature_info(path, record);
}

system_audit::image_info ImageInformationProvider::DescribeImage(
    const std::wstring& path, const std::vector<std::uint8_t>& md5,
    const std::vector<std::uint8_t>& sha256) {
  auto key = tool::crypt::get_hash_provider()->salted_sha256(path, sha256);
  try {
    return system_audit::image_info_provider::get_image_info_with_hashes(path, key, md5, sha256);
  } catch (const std::exception& e) {
    // The image is named by the sensor; that it cannot be read here (gone,
    // or not reachable by this path) must not cost the process start that
    // named it.
    HANDLER_LOG(200) << "Unable to describe image: '" << platform::WideToUtf8(path)
                     << "', error: " << e.what();
  }
  system_audit::image_info image(path, std::move(key), 0);
  image.set_image_hash_md5(md5);
  image.set_image_hash_sha256(sha256);
  return image;
}

system_audit::image_info ImageInformationProvider::DescribeOpenFile(HANDLE file,
                                                                    const std::wstring& path) {
  return system_audit::image_info_provider::get_image_info_from_handle(file, path);
}

// ---- paths ------------------------------------------------------------------------------------

std::wstring ProcessEventContext::ToDosPath(const std::wstring& native_path) {
  return DevicePathResolver::TryToDosPath(native_path);
}

}  // namespace VELTA::BL
