#include "velta/handlers/queued_event_context.h"

#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/security/process.h"
#include "platform/security/token.h"
#include "tool/system/winapi_service.h"
#include "tool/system_audit/file_version.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {
constexpr DWORD kQueryInformation = 0x0400;                     // PROCESS_QUERY_INFORMATION
constexpr DWORD kWriterTokenAccess = 0x0008 | 0x0004 | 0x0002;  // query, impersonate, duplicate
}  // namespace

system_audit::image_info ChangedFileProvider::CollectFile(
    const std::wstring& dos_path, std::uint32_t flags,
    std::shared_ptr<platform::security::Token> token) {
  const winapi::version_reader reader = [dos_path](HANDLE file) {
    void* block = nullptr;
    DWORD size = 0;
    if (!system_audit::get_file_version_info_from_handle(0, file, &block, &size)) {
      VELTA_BL_LOG(200) << "Unable to get version info by handle: status=0x" << std::hex
                        << platform::GetLastError() << ", file='" << platform::WideToUtf8(dos_path)
                        << "'";
      return std::vector<std::uint8_t>();
    }
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(block),
                                  static_cast<std::uint8_t*>(block) + size);
    std::free(block);
    return out;
  };
  return system_audit::image_info_provider::open_image_file(dos_path, flags, std::move(token),
                                                            reader);
}

system_audit::image_info ChangedFileProvider::DescribeFile(const std::wstring& dos_path) {
  return system_audit::image_info_provider::get_image_info(dos_path, false);
}

std::vector<std::uint8_t> ChangedFileProvider::FileSha256(const std::wstring& dos_path) {
  auto digest = system_audit::image_info_provider::get_file_sha256(dos_path);
  if (digest.empty()) throw std::runtime_error("cannot read the file to hash it");
  return digest;
}

std::vector<std::uint8_t> ChangedFileProvider::UniqueFileId(const std::vector<std::uint8_t>& sha256,
                                                            const std::wstring& dos_path) {
  // The key is a digest of the two alone, and the same images load again and
  // again: each thread keeps the keys it made (a failed digest is not kept).
  struct Known {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> sha256;
  };
  constexpr std::size_t kMaxKnown = 1024;
  thread_local std::unordered_multimap<std::wstring, Known> known;
  const auto [first, last] = known.equal_range(dos_path);
  for (auto it = first; it != last; ++it) {
    if (it->second.sha256 == sha256) return it->second.id;
  }
  auto id = tool::crypt::get_hash_provider()->salted_sha256(dos_path, sha256);
  if (known.size() >= kMaxKnown) known.clear();
  known.emplace(dos_path, Known{id, sha256});
  return id;
}

std::uint32_t ChangedFileProvider::FileAttributes(const std::wstring& dos_path) {
  return platform::fs::GetFileAttributes(dos_path);
}

bool ChangedFileProvider::RegularFileSize(const std::wstring& dos_path, std::uint64_t* size) {
  platform::fs::FileBasicInfo info;
  if (platform::fs::GetFileAttributesEx(dos_path, &info) != ERROR_SUCCESS) return false;
  if (info.attributes & 0x10) return false;  // a folder
  *size = info.size;
  return true;
}

std::int32_t ChangedFileProvider::ZoneId(const std::wstring& dos_path) {
  return system_audit::image_info_provider::get_zone_id(dos_path);
}

std::shared_ptr<platform::security::Token> ChangedFileProvider::OpenProcessToken(
    std::uint32_t pid, std::uint32_t* error, bool* process_opened) {
  platform::security::ProcessHandle process;
  DWORD status = platform::security::OpenProcess(kQueryInformation, pid, &process);
  *process_opened = status == ERROR_SUCCESS;
  if (!*process_opened) {
    *error = status;
    return nullptr;
  }
  auto token = std::make_shared<platform::security::Token>();
  status = platform::security::OpenProcessToken(pid, kWriterTokenAccess, token.get());
  process.Close();
  if (status != ERROR_SUCCESS) {
    *error = status;
    return nullptr;
  }
  return token;
}

bool QueuedEventContext::ServerProfile() {
  return RegistryConstProvider::GetServerProfile();
}

bool QueuedEventContext::ServiceExists(const std::wstring& name) {
  return winapi::is_service_exist(name);
}

std::uint32_t QueuedEventContext::OwnProcessId() {
  return platform::security::GetCurrentProcessId();
}

}  // namespace VELTA::BL
