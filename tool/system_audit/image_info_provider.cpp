#include "tool/system_audit/image_info_provider.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/crypto/wintrust.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/nt_file.h"
#include "platform/fs/nt_open.h"
#include "platform/module/module.h"
#include "platform/security/thread_token.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/impersonation.h"
#include "tool/system/usn_journal.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/hash_provider.h"
#include "tool/trustee_provider/trustee_provider.h"

namespace system_audit {

namespace {

namespace fs = platform::fs;

constexpr const char* kSource = "tool\\system_audit\\image_info_provider";
constexpr const char* kKernelSource = "tool/system/kernel";

constexpr std::size_t kTypeReadSize = 8192;
constexpr std::size_t kMaxZoneStream = 64 * 1024;
constexpr DWORD kHeaderWaitMs = 5000;

// Native statuses of the oplocked open.
constexpr NTSTATUS kStatusOplockNotGranted = static_cast<NTSTATUS>(0xC00000E2u);
constexpr NTSTATUS kStatusCannotBreakOplock = static_cast<NTSTATUS>(0xC0000909u);

constexpr DWORD kSynchronize = 0x00100000u;
constexpr DWORD kFileAttributeNormal = 0x80u;
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kFileOpenForBackupIntent = 0x00004000;
constexpr ULONG kFileOpenRequiringOplock = 0x00010000;
constexpr ULONG kFsctlRequestOplock = 0x00090240;

// REQUEST_OPLOCK_INPUT_BUFFER, for the entry points looked up in ntdll; the
// open's string and attributes are the native API's own declarations, so the
// looked-up NtOpenFile is called through its own type.
struct OplockInput {
  USHORT StructureVersion;
  USHORT StructureLength;
  ULONG RequestedOplockLevel;
  ULONG Flags;
};
static_assert(sizeof(OplockInput) == 12);

using NtOpenFileFn = NTSTATUS (*)(HANDLE*, DWORD, const fs::OBJECT_ATTRIBUTES*,
                                  fs::IO_STATUS_BLOCK*, ULONG, ULONG);
using NtFsControlFileFn = NTSTATUS (*)(HANDLE, HANDLE, void*, void*, fs::IO_STATUS_BLOCK*, ULONG,
                                       const void*, ULONG, void*, ULONG);
using GetFinalPathFn = DWORD (*)(HANDLE, wchar_t*, DWORD, DWORD);
using GetInfoByHandleExFn = BOOL (*)(HANDLE, int, void*, DWORD);

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

struct HandleCloser {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) platform::CloseHandle(handle);
  }
};

HANDLE OpenShared(const std::wstring& path) {
  return fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr, fs::OPEN_EXISTING,
                         kFileAttributeNormal, nullptr);
}

platform::FARPROC Kernel32Export(const char* name) {
  platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32.dll");
  return kernel32 ? platform::GetProcAddress(kernel32, name) : nullptr;
}

// Reads `count` bytes at `offset` through an OVERLAPPED; false on a failed read.
bool ReadAt(HANDLE file, std::uint64_t offset, std::uint8_t* buffer, std::size_t count,
            DWORD* read) {
  winapi::OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return winapi::read_file_overlapped(file, buffer, static_cast<DWORD>(count), read, &overlapped);
}

void CopyModuleInfo(const winapi::module_info& info, image_info& record) {
  image_info_provider::set_version_texts(info, record);
  record.set_file_version(info.file_version);
  record.set_product_version(info.product_version);
}

void FillModuleInfoByPath(const std::wstring& path, image_info& record) {
  try {
    const auto info = winapi::module_info_provider::get_module_info(path);
    // A file without version information leaves the record's version fields
    // as they are, logged as a failure to read them.
    if (info->no_version_information)
      throw error::win32exception(platform::GetLastError(), "tool/system/module_info_provider",
                                  __LINE__);
    CopyModuleInfo(*info, record);
  } catch (const std::exception& e) {
    logger().stream(200) << "get_module_info failed: " << e.what();
  }
}

void FillModuleInfoByHandle(HANDLE file, const std::wstring& path,
                            const winapi::version_reader& reader, image_info& record) {
  try {
    CopyModuleInfo(winapi::module_info_provider::get_module_info(file, path, reader), record);
  } catch (const std::exception& e) {
    logger().stream(200) << "get_module_info failed: " << e.what();
  }
}

std::vector<std::uint8_t> ImageHash(const std::wstring& path,
                                    const std::vector<std::uint8_t>& sha) {
  return tool::crypt::get_hash_provider()->salted_sha256(path, sha);
}

std::string ValidityText(const ASN1_TIME* time) {
  struct tm tm {};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char text[96];  // room for six ints of any value: the compiler cannot bound struct tm's
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

boost::property_tree::ptree CertificateNode(const tool::crypt::certificate_der& der) {
  namespace pc = platform::crypto;
  boost::property_tree::ptree node;
  const auto issuer = pc::CertificateName(der, pc::NameKind::kSimpleDisplay, true);
  const auto subject = pc::CertificateName(der, pc::NameKind::kSimpleDisplay, false);
  const auto serial = pc::CertificateSerial(der);
  const auto thumbprint = pc::CertificateThumbprint(der);
  node.put("issuerName", platform::WideToUtf8(issuer.value_or(L"")));
  node.put("subjectName", platform::WideToUtf8(subject.value_or(L"")));
  node.put("certificateSerialNumber",
           serial ? lower_hex(serial->data(), serial->size()) : std::string());
  node.put("thumbprintAlgorithm", "Sha1");
  node.put("thumbprintContent", lower_hex(thumbprint.data(), thumbprint.size()));
  const unsigned char* p = der.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  node.put("validFrom", certificate ? ValidityText(X509_get0_notBefore(certificate)) : "");
  node.put("validTo", certificate ? ValidityText(X509_get0_notAfter(certificate)) : "");
  X509_free(certificate);
  return node;
}

// A restored impersonation for the rest of a scope, when one was taken off.
using TokenRestore = std::optional<winapi::impersonation_guard>;

void ActAsProcess(TokenRestore& restore) {
  if (restore) return;
  restore.emplace(winapi::open_current_token());
  platform::security::SetThreadToken(nullptr);
}

// Opens a path for get_image_info, retrying as the process on access denied
// (after `on_retry`); raises with the error of the last try.
HANDLE OpenForImageInfo(const std::wstring& path, TokenRestore& restore, bool message,
                        const std::function<void()>& on_retry) {
  HANDLE file = OpenShared(path);
  if (file != INVALID_HANDLE_VALUE) return file;
  DWORD error = platform::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    ActAsProcess(restore);
    if (on_retry) on_retry();
    file = OpenShared(path);
    if (file != INVALID_HANDLE_VALUE) return file;
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__);
  }
  if (message) throw error::win32exception(error, kSource, __LINE__, "get_image_info failed");
  throw error::win32exception(error, kSource, __LINE__);
}

std::vector<std::uint8_t> Digest(HANDLE file, bool sha256) {
  std::vector<std::uint8_t> digest(sha256 ? tool::crypt::kSha256Length : tool::crypt::kMd5Length);
  auto provider = tool::crypt::get_hash_provider();
  if (sha256)
    provider->file_sha256(file, digest.data());
  else
    provider->file_md5(file, digest.data());
  return digest;
}

// The oplocked open: the handle and the status of the oplock request. The
// request's status block and output stay alive with the handle, since the
// request completes only when the oplock breaks or the handle closes.
struct OplockedOpen {
  HANDLE handle = INVALID_HANDLE_VALUE;
  fs::IO_STATUS_BLOCK request_status;
  std::uint8_t output[24] = {};
  ~OplockedOpen() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) platform::CloseHandle(handle);
  }
};

NTSTATUS OpenWithOplock(const std::wstring& native_path, OplockedOpen& open) {
  if (platform::GetOsIdentity().major_version < 6) return STATUS_NOT_IMPLEMENTED;
  platform::HMODULE ntdll = platform::LoadLibrary(L"ntdll.dll");
  if (!ntdll)
    throw error::win32exception(platform::GetLastError(), kKernelSource, __LINE__,
                                "Unable to load ntdll");
  const auto nt_open = platform::GetProcAddressAs<NtOpenFileFn>(ntdll, "NtOpenFile");
  if (!nt_open)
    throw error::win32exception(platform::GetLastError(), kKernelSource, __LINE__,
                                "Unable to load entry point of NtOpenFile");
  const auto nt_control = platform::GetProcAddressAs<NtFsControlFileFn>(ntdll, "NtFsControlFile");
  if (!nt_control)
    throw error::win32exception(platform::GetLastError(), kKernelSource, __LINE__,
                                "Unable to load entry point of NtFsControlFile");
  std::wstring name = native_path;
  fs::UNICODE_STRING string;
  string.Buffer = name.data();
  string.Length = static_cast<USHORT>(std::min<std::size_t>(name.size() * 2, 0xFFFC));
  string.MaximumLength = static_cast<USHORT>(string.Length + 2);
  fs::OBJECT_ATTRIBUTES attributes;
  attributes.ObjectName = &string;
  attributes.Attributes = kObjCaseInsensitive;
  fs::IO_STATUS_BLOCK io;
  NTSTATUS status =
      nt_open(&open.handle, fs::GENERIC_READ | kSynchronize, &attributes, &io, fs::FILE_SHARE_ALL,
              kFileOpenRequiringOplock | kFileOpenForBackupIntent);
  if (status == kStatusOplockNotGranted || status == kStatusCannotBreakOplock) {
    open.handle = INVALID_HANDLE_VALUE;
    status = nt_open(&open.handle, fs::FILE_READ_DATA, &attributes, &io, fs::FILE_SHARE_ALL,
                     kFileOpenForBackupIntent);
  }
  if (status < 0) {
    open.handle = INVALID_HANDLE_VALUE;
    return status;
  }
  // Read and handle caching (level 3), a new request.
  const OplockInput input{1, 12, 3, 1};
  return nt_control(open.handle, nullptr, nullptr, nullptr, &open.request_status,
                    kFsctlRequestOplock, &input, sizeof(input), open.output, sizeof(open.output));
}

// Impersonates the logged-on user for the rest of a scope.
struct UserImpersonation {
  bool active = false;
  ~UserImpersonation() {
    if (active) platform::security::RevertToSelf();
  }
};

}  // namespace

namespace image_info_provider {

bool get_binary_type(HANDLE file, std::uint32_t& value) {
  value = 0;
  const DWORD size = fs::GetFileSize(file, nullptr);
  if (size == fs::INVALID_FILE_SIZE && platform::GetLastError() != ERROR_SUCCESS) {
    logger().stream(200) << "get_binary_type: read hrader of file failed: 0x"
                         << Hex(platform::GetLastError());
    return false;
  }
  if (size < 64) {
    logger().stream(200) << "get_binary_type: size of file less then IMAGE_DOS_HEADER";
    return false;
  }
  std::vector<std::uint8_t> buffer(kTypeReadSize, 0);
  DWORD read = 0;
  if (!ReadAt(file, 0, buffer.data(), std::min<std::size_t>(size, kTypeReadSize), &read)) {
    logger().stream(200) << "get_binary_type: read hrader of file failed: 0x"
                         << Hex(platform::GetLastError());
    return false;
  }
  // Every field below is read at a checked offset, so no fault guard is needed.
  if (read < 64) return true;
  const std::uint8_t* p = buffer.data();
  if (p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F') {
    if (p[6] == U32(p + 20)) value = kElfBinaryType;
    return true;
  }
  if (p[0] != 'M' || p[1] != 'Z') return true;
  const std::uint16_t e_cblp = U16(p + 2);
  const std::uint16_t e_cp = U16(p + 4);
  const std::uint16_t e_lfarlc = U16(p + 0x18);
  const std::uint32_t e_lfanew = U32(p + 0x3C);
  std::int64_t header_size = std::int64_t{e_cp} * 512;
  if (e_cblp != 0) header_size += std::int64_t{e_cblp} - 512;
  if (static_cast<std::int64_t>(size) < header_size) return true;
  if (e_lfarlc > header_size && header_size != 0) return true;
  if (size < e_lfanew) return true;
  // The PE header: signature, COFF header and the optional header up to its
  // Subsystem field (offset 92 from the signature in both optional-header forms).
  constexpr std::size_t kPeBytes = 94;
  std::uint8_t pe[kPeBytes] = {};
  std::size_t pe_read = 0;
  if (std::uint64_t{e_lfanew} + kPeBytes <= read) {
    std::memcpy(pe, p + e_lfanew, kPeBytes);
    pe_read = kPeBytes;
  } else if (e_lfanew < read && e_lfanew + 24 <= read && size <= read) {
    pe_read = read - e_lfanew;
    std::memcpy(pe, p + e_lfanew, pe_read);
  } else {
    DWORD got = 0;
    if (!ReadAt(file, e_lfanew, pe, kPeBytes, &got)) {
      logger().stream(200) << "get_binary_type: re-read header of file failed: 0x"
                           << Hex(platform::GetLastError());
      return false;
    }
    pe_read = got;
  }
  if (pe_read < 24 || U32(pe) != 0x00004550u) return true;
  const std::uint16_t machine = U16(pe + 4);
  const std::uint16_t characteristics = U16(pe + 22);
  value = characteristics;
  if ((machine == 0x14C || machine == 0x8664) && pe_read >= kPeBytes)
    value = combine_type_flag(U16(pe + 92), characteristics);
  return true;
}

std::int32_t get_zone_id(const std::wstring& path) {
  HandleCloser stream{fs::CreateFileW(path + L":Zone.Identifier", fs::GENERIC_READ,
                                      fs::FILE_SHARE_ALL, nullptr, fs::OPEN_EXISTING,
                                      fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (stream.handle == INVALID_HANDLE_VALUE) {
    logger().stream(200) << "Unable to get Zone.Identifier: error=0x"
                         << Hex(platform::GetLastError());
    return 0;
  }
  const DWORD size = fs::GetFileSize(stream.handle, nullptr);
  if (size == fs::INVALID_FILE_SIZE) {
    logger().stream(200) << "Unable to get size of Zone.Identifier: error=0x"
                         << Hex(platform::GetLastError());
    return 0;
  }
  // The stream is outside input: only its first 64 KiB are read.
  std::string text(std::min<std::size_t>(size, kMaxZoneStream), '\0');
  DWORD read = 0;
  if (!fs::ReadFile(stream.handle, text.data(), static_cast<DWORD>(text.size()), &read, nullptr)) {
    logger().stream(200) << "Unable to read Zone.Identifier: error=0x"
                         << Hex(platform::GetLastError());
    std::fill(text.begin(), text.end(), '\0');
  }
  return zone_id_from_text(text);
}

std::int32_t zone_id_from_text(std::string_view text) {
  const auto key = text.find("ZoneId");
  if (key == std::string_view::npos) return 0;
  const auto equals = text.find('=', key);
  if (equals == std::string_view::npos) return 0;
  // The text stops at its first NUL, as the C string it is read as.
  std::string rest(text.substr(equals + 1));
  rest.resize(std::strlen(rest.c_str()));
  const char* start = rest.c_str();
  while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') ++start;
  return static_cast<std::int32_t>(std::strtol(start, nullptr, 10));
}

std::wstring get_final_path(HANDLE file, const std::wstring& path) {
  const auto get_final =
      reinterpret_cast<GetFinalPathFn>(Kernel32Export("GetFinalPathNameByHandleW"));
  if (get_final) {
    const DWORD needed = get_final(file, nullptr, 0, 0);
    if (needed == 0 || platform::GetLastError() != ERROR_NOT_ENOUGH_MEMORY) return path;
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD written = get_final(file, buffer.data(), needed, 0);
    if (written == 0 || written >= needed) return path;
    std::wstring final_path(buffer.data(), written);
    for (const wchar_t* prefix : {L"\\\\?\\GLOBALROOT\\", L"\\\\?\\UNC\\", L"\\\\?\\"}) {
      const auto at = final_path.find(prefix);
      if (at != std::wstring::npos) return final_path.substr(at + std::wcslen(prefix));
    }
    return final_path;
  }
  // Older systems name the mapped file through psapi.
  platform::HMODULE psapi = platform::GetModuleHandle(L"psapi.dll");
  if (!psapi || !platform::GetProcAddress(psapi, "GetMappedFileNameW")) {
    logger().stream(200) << "Entry point GetMappedFileNameW was not found: status=0x"
                         << Hex(platform::GetLastError());
    return path;
  }
  logger().stream(200) << "GetMappedFileNameW failed: status=0x" << Hex(ERROR_NOT_SUPPORTED);
  return path;
}

void fill_file_stats(HANDLE file, image_info& record) {
  LONG high = 0;
  if (fs::SetFilePointer(file, 0, &high, fs::FILE_BEGIN) == fs::INVALID_SET_FILE_POINTER &&
      platform::GetLastError() != ERROR_SUCCESS)
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                "SetFilePointerEx failed");
  std::int64_t size = 0;
  if (!fs::GetFileSizeEx(file, &size))
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                "GetFileSizeEx failed");
  record.set_file_size(static_cast<std::uint64_t>(size));
  std::uint32_t type = 0;
  record.set_pe_type(get_binary_type(file, type) ? type : 0);

  fs::FILE_BASIC_INFO info{};
  const auto by_handle_ex =
      reinterpret_cast<GetInfoByHandleExFn>(Kernel32Export("GetFileInformationByHandleEx"));
  if (by_handle_ex) {
    if (!by_handle_ex(file, fs::FileBasicInfo, &info, sizeof(info))) {
      const DWORD error = platform::GetLastError();
      if (error != ERROR_ACCESS_DENIED)
        throw error::win32exception(error, kSource, __LINE__,
                                    "GetFileInformationByHandleEx failed");
      FILETIME creation{}, access{}, write{};
      if (!fs::GetFileTime(file, &creation, &access, &write)) {
        logger().stream(200) << "GetFileTime failed: 0x" << Hex(platform::GetLastError())
                             << ", file=" << record.file_path();
      }
      info = {};
      info.CreationTime = static_cast<std::int64_t>(platform::ToUint64(creation));
      info.LastAccessTime = static_cast<std::int64_t>(platform::ToUint64(access));
      info.LastWriteTime = static_cast<std::int64_t>(platform::ToUint64(write));
    }
  } else {
    // Without the export: the three times and the attributes, no change time.
    if (fs::GetFileInformationByHandleEx(file, fs::FileBasicInfo, &info, sizeof(info)))
      info.ChangeTime = 0;
    else
      info = {};
  }
  record.set_file_attributes(info.FileAttributes);
  record.set_creation_time(static_cast<std::uint64_t>(info.CreationTime));
  record.set_last_write_time(static_cast<std::uint64_t>(info.LastWriteTime));
  record.set_change_time(static_cast<std::uint64_t>(info.ChangeTime));
  std::uint64_t modified = 0;
  DWORD reason = 0;
  record.set_last_modify_time(
      detailed::is_image_modified(record.file_path(), file, modified, reason)
          ? modified
          : static_cast<std::uint64_t>(info.LastWriteTime));
}

bool is_unc_path(const std::wstring& path) {
  return path.rfind(L"UNC", 0) == 0 || path.rfind(L"\\\\?\\UNC", 0) == 0;
}

namespace {

// The volume ("C:") of a path, or a throw for a path without a drive.
std::wstring VolumeOf(const std::wstring& path) {
  std::wstring rest = path;
  if (rest.rfind(L"\\\\?\\", 0) == 0) rest = rest.substr(4);
  const auto colon = rest.find(L':');
  if (colon == std::wstring::npos || colon == 0)
    throw error::win32exception(ERROR_BAD_PATHNAME, kSource, __LINE__, "no drive in the path");
  return rest.substr(0, colon) + L":";
}

// Reads the journal from `usn` (close records only); the outputs when its
// first record carries exactly that USN.
bool CloseRecordAt(const std::wstring& volume, std::int64_t usn, std::uint64_t& timestamp,
                   DWORD& reason) {
  winapi::usn_journal journal(volume);
  const auto reader = journal.open_reader(usn, true);
  winapi::usn_record record;
  if (!reader->at_end() && reader->current(record) && record.usn == usn) {
    timestamp = record.timestamp;
    reason = record.reason;
    return true;
  }
  return false;
}

}  // namespace

namespace {

// The journal look-up of both forms, as the process and never raising: the
// USN comes from `usn_of` once the journal is known; `found` says whether the
// journal was read from it. A failure logs `failure` with its text.
bool LookUpCloseRecord(const std::wstring& path, const std::function<std::int64_t()>& usn_of,
                       std::uint64_t& timestamp, DWORD& reason, bool* found, const char* failure) {
  if (is_unc_path(path)) return false;
  try {
    TokenRestore restore;
    ActAsProcess(restore);
    const std::wstring volume = VolumeOf(path);
    const auto data = winapi::usn_journal::query(L"\\\\?\\" + volume);
    const std::int64_t usn = usn_of();
    if (usn <= data.FirstUsn) return false;
    *found = CloseRecordAt(volume, usn, timestamp, reason);
    return true;
  } catch (const std::exception& e) {
    logger().stream(200) << failure << e.what();
    return false;
  }
}

}  // namespace

bool is_image_modified(const std::wstring& path, std::int64_t usn, std::uint64_t& timestamp,
                       DWORD& reason) {
  bool found = false;
  return LookUpCloseRecord(
      path, [usn] { return usn; }, timestamp, reason, &found, "is_image_modified(2) failed: ");
}

namespace detailed {

bool is_image_modified(const std::wstring& path, HANDLE file, std::uint64_t& timestamp,
                       DWORD& reason) {
  bool found = false;
  return LookUpCloseRecord(
             path, [file] { return winapi::usn_journal::read_file_usn_data(file).usn; }, timestamp,
             reason, &found, "detailed::is_image_modified failed: ") &&
         found;
}

}  // namespace detailed

std::wstring certificate_chains_text(const tool::crypt::cert_info& info) {
  boost::property_tree::ptree root;
  if (!info.chain || info.chain->empty()) {
    root.put("certificateChains", "");
  } else {
    boost::property_tree::ptree chains;
    boost::property_tree::ptree chain;
    chain.put("chainType", info.embedded ? 0 : 2);
    boost::property_tree::ptree elements;
    for (const auto& der : *info.chain) elements.push_back({"", CertificateNode(der)});
    chain.add_child("certificateChain", elements);
    chains.push_back({"", chain});
    root.add_child("certificateChains", chains);
  }
  std::ostringstream out;
  boost::property_tree::write_json(out, root, false);
  std::string text = out.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return platform::Utf8ToWide(text);
}

void set_version_texts(const winapi::module_info& info, image_info& record) {
  record.set_product_name(info.product_name);
  record.set_vendor_name(info.company_name);
  record.set_file_description(info.file_description);
  record.set_original_file_name(info.original_filename);
  record.set_file_version_string(info.file_version_string);
  record.set_product_version_string(info.product_version_string);
}

bool collect_signature_info(const std::wstring& path, image_info& record) {
  logger().stream(500) << "Collect signature info: " << path;
  try {
    tool::crypt::trustee_provider verifier;
    const tool::crypt::cert_info info = verifier.get_cert_info(path);
    record.set_signer_organization(info.subject);
    record.set_sigflags(tool::crypt::signature_flags(info));
    record.set_signature_time(info.timestamp);
    record.set_certificate_chains(certificate_chains_text(info));
    return true;
  } catch (const std::exception& e) {
    logger().stream(200) << "get_authenticode_info failed: " << e.what();
    return false;
  }
}

std::vector<std::uint8_t> get_file_md5(HANDLE file) {
  return Digest(file, false);
}

std::vector<std::uint8_t> get_file_sha256(HANDLE file) {
  return Digest(file, true);
}

std::vector<std::uint8_t> get_file_md5(const std::wstring& path) {
  std::vector<std::uint8_t> digest(tool::crypt::kMd5Length, 0);
  tool::crypt::get_hash_provider()->file_md5(path, digest.data());
  return digest;
}

std::vector<std::uint8_t> get_file_sha256(const std::wstring& path) {
  // The by-path SHA-256 opens as the MD5 one does; a missing file is all zeros.
  HANDLE file = OpenShared(path);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::vector<std::uint8_t>(tool::crypt::kSha256Length, 0);
    if (error != ERROR_ACCESS_DENIED) throw error::win32exception(error, kSource, __LINE__);
    TokenRestore restore;
    ActAsProcess(restore);
    file = OpenShared(path);
    if (file == INVALID_HANDLE_VALUE)
      throw error::win32exception(platform::GetLastError(), kSource, __LINE__);
  }
  HandleCloser closer{file};
  return Digest(file, true);
}

image_info get_image_info(const std::wstring& path, bool collect_signature) {
  image_info record;
  record.set_file_path(path);
  if (collect_signature) collect_signature_info(path, record);
  FillModuleInfoByPath(path, record);
  record.set_zone_id(get_zone_id(path));
  TokenRestore restore;
  HandleCloser file{
      OpenForImageInfo(path, restore, true, [&] { FillModuleInfoByPath(path, record); })};
  record.set_file_path(get_final_path(file.handle, path));
  record.set_image_hash_md5(get_file_md5(file.handle));
  record.set_image_hash_sha256(get_file_sha256(file.handle));
  record.set_image_hash(ImageHash(record.file_path(), record.image_hash_sha256()));
  fill_file_stats(file.handle, record);
  return record;
}

image_info get_image_info_with_hashes(const std::wstring& path,
                                      std::vector<std::uint8_t> image_hash,
                                      std::vector<std::uint8_t> md5,
                                      std::vector<std::uint8_t> sha256) {
  image_info record;
  record.set_file_path(path);
  record.set_image_hash(std::move(image_hash));
  record.set_image_hash_md5(std::move(md5));
  record.set_image_hash_sha256(std::move(sha256));
  collect_signature_info(path, record);
  FillModuleInfoByPath(path, record);
  record.set_zone_id(get_zone_id(path));
  TokenRestore restore;
  HandleCloser file{OpenForImageInfo(path, restore, false, nullptr)};
  if (record.image_hash_md5().empty()) record.set_image_hash_md5(get_file_md5(file.handle));
  if (record.image_hash_sha256().empty())
    record.set_image_hash_sha256(get_file_sha256(file.handle));
  fill_file_stats(file.handle, record);
  return record;
}

image_info get_image_info_from_handle(HANDLE file, const std::wstring& path) {
  image_info record;
  record.set_file_path(path);
  record.set_file_path(get_final_path(file, path));
  record.set_image_hash_md5(get_file_md5(file));
  record.set_image_hash_sha256(get_file_sha256(file));
  record.set_image_hash(ImageHash(record.file_path(), record.image_hash_sha256()));
  fill_file_stats(file, record);
  return record;
}

image_info open_image_file(const std::wstring& path, DWORD flags,
                           std::shared_ptr<platform::security::Token> token,
                           const winapi::version_reader& reader) {
  image_info record;
  record.set_file_path(path);
  if (path.empty()) return record;

  std::wstring stripped = path;
  if (stripped.rfind(L"\\\\?\\", 0) == 0) stripped = stripped.substr(4);
  const bool network = path.find(L"\\\\?\\") == std::wstring::npos && path.rfind(L"\\\\", 0) == 0;
  const std::wstring native = network ? L"\\??\\UNC" + path.substr(1) : L"\\??\\" + stripped;

  UserImpersonation impersonation;
  if (network && token) {
    if (platform::security::ImpersonateLoggedOnUser(*token) != ERROR_SUCCESS)
      throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                  "cannot impersonate the current thread as logged on user");
    impersonation.active = true;
    logger().stream(400) << "Try to impersonate RSH oplock on file '" << native << "'";
  }

  OplockedOpen open;
  const NTSTATUS status = OpenWithOplock(native, open);
  HANDLE handle = open.handle;
  HandleCloser fallback;
  if (status < 0) {
    logger().stream(200) << "Unable to set RSH oplock on file '" << native << "': status=0x"
                         << Hex(static_cast<std::uint32_t>(status));
    switch (status) {
      case STATUS_OBJECT_NAME_NOT_FOUND:
      case STATUS_ACCESS_DENIED:
      case STATUS_NOT_IMPLEMENTED:
      case kStatusOplockNotGranted:
        record.set_image_hash(ImageHash(record.file_path(), {}));
        return record;
      case STATUS_OBJECT_PATH_NOT_FOUND:
        throw error::win32exception(static_cast<DWORD>(status), kKernelSource, __LINE__,
                                    "Path not found!");
      case STATUS_SHARING_VIOLATION:
        throw error::win32exception(static_cast<DWORD>(status), kKernelSource, __LINE__,
                                    "Shared Violation!");
      default:
        break;
    }
    if (!(flags & kExecutableImage))
      throw error::win32exception(static_cast<DWORD>(status), kKernelSource, __LINE__,
                                  "Skip non executable!");
    fallback.handle = OpenShared(path);
    if (fallback.handle == INVALID_HANDLE_VALUE)
      throw error::win32exception(platform::GetLastError(), kKernelSource, __LINE__,
                                  "Unable to open file!");
    handle = fallback.handle;
    logger().stream(300) << "RSH oplock was not granted on file '" << path
                         << "', but has been successfully open with maximum sharing options";
  } else {
    logger().stream(500) << "RSH oplock on file '" << path << "' was granted";
  }

  if (flags & kExecutableImage) FillModuleInfoByHandle(handle, path, reader, record);
  if (flags & kReadZoneId) record.set_zone_id(get_zone_id(path));
  fill_file_stats(handle, record);
  if ((flags & kHashAnySize) || record.file_size() < kMaxHashedSize) {
    record.set_image_hash_md5(get_file_md5(handle));
    record.set_image_hash_sha256(get_file_sha256(handle));
  }
  record.set_image_hash(ImageHash(record.file_path(), record.image_hash_sha256()));

  // The header: one read of 100 bytes; the buffer and event outlive the read
  // even when it is still pending after the wait.
  std::vector<std::uint8_t> header(kHeaderBytes, 0);
  HandleCloser event{platform::threading::CreateEvent(true, false)};
  fs::OVERLAPPED overlapped{};
  overlapped.hEvent = event.handle;
  DWORD transferred = 0;
  bool done = fs::ReadFile(handle, header.data(), kHeaderBytes, &transferred, &overlapped) != 0;
  if (!done) {
    const DWORD error = platform::GetLastError();
    if (error != ERROR_IO_PENDING) {
      logger().stream(200) << "Unable to read 100 bytes header of file: status=0x" << Hex(error);
    } else if (platform::threading::WaitForSingleObject(event.handle, kHeaderWaitMs) ==
               platform::threading::WAIT_OBJECT_0) {
      done = fs::GetOverlappedResult(handle, &overlapped, &transferred, 0) != 0;
    } else {
      // Not finished in time: wait for the read before the buffer goes.
      fs::GetOverlappedResult(handle, &overlapped, &transferred, 1);
    }
  }
  if (done) {
    header.resize(std::min<std::size_t>(transferred, kHeaderBytes));
    logger().stream(400) << "Read size=" << transferred
                         << " bytes of header=" << lower_hex(header.data(), header.size());
    record.set_file_header(std::move(header));
  }
  return record;
}

}  // namespace image_info_provider
}  // namespace system_audit
