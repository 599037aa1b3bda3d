#include "velta/tasks/file_functions.h"

#include <cstring>
#include <cwctype>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "tool/system/error.h"
#include "tool/system/winnt5.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/tasks/task_log.h"

namespace VELTA::BL {

namespace {

constexpr const char* kFileFunctionsSource = "velta/getfiletask";
constexpr const char* kConnectSource = "velta/terminateprocesstask";
constexpr std::size_t kDriverReadSize = 65536;

bool ValidFileHandle(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }

// Closes a kernel handle on every way out.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (ValidFileHandle(handle)) platform::CloseHandle(handle);
  }
};

bool IsEndOfFile(HRESULT hr) { return (static_cast<std::uint32_t>(hr) & 0xFFFF) == 38; }

}  // namespace

HANDLE OpenFileNoRedirection(const std::wstring& path, DWORD access, DWORD sharing,
                             DWORD disposition, DWORD flags) {
  winapi::wow64_fs_redirection_guard redirection;
  return platform::fs::CreateFileW(path, access, sharing, nullptr, disposition, flags, nullptr);
}

HANDLE CreateFileOrThrow(const std::wstring& path, DWORD access, DWORD sharing, DWORD disposition,
                         DWORD flags) {
  HANDLE file = OpenFileNoRedirection(path, access, sharing, disposition, flags);
  if (!ValidFileHandle(file))
    throw error::win32exception(platform::GetLastError(), kFileFunctionsSource, 34,
                                "cannot create/open a file");
  return file;
}

void CheckFileReadable(const std::wstring& path) {
  HandleCloser file{CreateFileOrThrow(path, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_READ,
                                      platform::fs::OPEN_EXISTING,
                                      platform::fs::FILE_ATTRIBUTE_NORMAL)};
}

std::uint64_t GetFileSize(HANDLE file) {
  std::int64_t size = 0;
  if (!platform::fs::GetFileSizeEx(file, &size))
    throw error::win32exception(platform::GetLastError(), kFileFunctionsSource, __LINE__,
                                "cannot get file size");
  return static_cast<std::uint64_t>(size);
}

std::uint64_t GetFileSizeByPath(const std::wstring& path) {
  HandleCloser file{CreateFileOrThrow(path, 0, platform::fs::FILE_SHARE_ALL,
                                      platform::fs::OPEN_EXISTING, 0)};
  return GetFileSize(file.handle);
}

void CheckFileSizeLimit(const std::wstring& path, std::uint64_t limit) {
  if (limit == 0) {
    TaskLog(500, "File size limit: not set.");
    return;
  }
  TaskLog(500, "File size limit: " + std::to_string(limit) + " bytes.");
  const std::uint64_t size = GetFileSizeByPath(path);
  TaskLog(500, "File size: " + std::to_string(size) + " bytes.");
  if (size > limit)
    throw error::win32exception(223, kFileFunctionsSource, 168, "file size exceeds the limit");
}

std::vector<std::uint8_t> FileMd5(const std::wstring& path) {
  winapi::wow64_fs_redirection_guard redirection;
  return system_audit::image_info_provider::get_file_md5(path);
}

std::vector<std::uint8_t> FileSha256(const std::wstring& path) {
  winapi::wow64_fs_redirection_guard redirection;
  return system_audit::image_info_provider::get_file_sha256(path);
}

std::wstring FileMd5Text(const std::wstring& path) {
  return system_audit::convertor::to_hex_wstring(FileMd5(path));
}

std::wstring FileSha256Text(const std::wstring& path) {
  return system_audit::convertor::to_hex_wstring(FileSha256(path));
}

std::wstring FileUuid(const std::wstring& path) {
  const auto digest = FileSha256(path);
  const auto keyed = tool::crypt::get_hash_provider()->salted_sha256(path, digest);
  GUID id;
  // The first 16 bytes as a GUID is laid out in memory (little-endian fields).
  id.Data1 = static_cast<std::uint32_t>(keyed.at(0) | keyed.at(1) << 8 | keyed.at(2) << 16 |
                                        static_cast<std::uint32_t>(keyed.at(3)) << 24);
  id.Data2 = static_cast<std::uint16_t>(keyed.at(4) | keyed.at(5) << 8);
  id.Data3 = static_cast<std::uint16_t>(keyed.at(6) | keyed.at(7) << 8);
  for (int i = 0; i < 8; ++i) id.Data4[i] = keyed.at(8 + i);
  return winapi::guid_to_wstring(id);
}

bool IsDirectoryAttribute(std::uint32_t attributes) {
  return (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return platform::CompareNoCase(platform::Utf8ToWide(a), platform::Utf8ToWide(b)) == 0;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  return platform::CompareNoCase(a, b) == 0;
}

winapi::find_file_iterator OpenDirectoryIterator(const std::wstring& folder) {
  winapi::wow64_fs_redirection_guard redirection;
  return winapi::find_file_iterator(folder);
}

winapi::find_file_iterator OpenDirectoryIteratorEx(const std::wstring& folder, bool case_sensitive,
                                                   bool large_fetch) {
  winapi::wow64_fs_redirection_guard redirection;
  return winapi::find_file_iterator(folder, case_sensitive, large_fetch);
}

FileTimes GetFileTimesOfHandle(HANDLE file, const char* source, int line) {
  FileTimes times;
  if (!platform::fs::GetFileTime(file, &times.creation, &times.last_access, &times.last_write))
    throw error::win32exception(platform::GetLastError(), source, line,
                                "cannot retrieve the date and time that a file or directory was "
                                "created, last accessed, and last modified");
  return times;
}

QvcommClient* ConnectSensorDriver() {
  QvcommClient* client = nullptr;
  const HRESULT hr = QvcommConnectCommandPort(&client);
  if (FAILED(hr)) throw error::HresultException(hr, kConnectSource, 30, "cannot connect to driver");
  return client;
}

QvcommDataFile* OpenDataSection(const std::wstring& path) {
  QvcommDataFile* section = nullptr;
  winapi::wow64_fs_redirection_guard redirection;
  const HRESULT hr = QvcommOpenDataSection(path.c_str(), 0, &section);
  if (FAILED(hr))
    throw error::HresultException(hr, kFileFunctionsSource, 124, "cannot open file's data section");
  return section;
}

void QueryDataSectionInfo(QvcommClient* connection, QvcommDataFile* section) {
  std::uint8_t information[48];
  DWORD length = 0;
  const HRESULT hr = QvcommQueryDataSectionInformation(connection, section, information,
                                                       sizeof information, &length);
  if (FAILED(hr))
    throw error::HresultException(hr, kFileFunctionsSource, 132,
                                  "cannot retrieve file's data section information");
}

std::uint32_t ReadDataSection(QvcommClient* connection, QvcommDataFile* section,
                              std::uint64_t offset, std::vector<std::uint8_t>& buffer) {
  DWORD read = 0;
  const HRESULT hr = QvcommReadDataSection(connection, section, offset, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &read);
  if (FAILED(hr)) throw error::HresultException(hr, kFileFunctionsSource, 142, "cannot read file's data section");
  return read;
}

std::uint64_t CopyFileThroughDriver(const std::wstring& source, const std::wstring& destination) {
  namespace fs = platform::fs;
  DWORD error = 0;
  fs::File target;
  {
    winapi::wow64_fs_redirection_guard redirection;
    target = fs::File::Open(destination, fs::GENERIC_WRITE, 0, fs::CREATE_NEW,
                            fs::FILE_ATTRIBUTE_HIDDEN | fs::FILE_ATTRIBUTE_TEMPORARY |
                                fs::FILE_FLAG_SEQUENTIAL_SCAN,
                            &error);
  }
  if (!target)
    throw error::win32exception(error, kFileFunctionsSource, 187, "cannot create a file to write");
  const std::unique_ptr<QvcommClient, HRESULT (*)(QvcommClient*)> connection(ConnectSensorDriver(),
                                                                            &QvcommDisconnect);
  const std::unique_ptr<QvcommDataFile, HRESULT (*)(QvcommDataFile*)> section(
      OpenDataSection(source), &QvcommCloseDataSection);
  QueryDataSectionInfo(connection.get(), section.get());
  std::vector<std::uint8_t> buffer(kDriverReadSize);
  std::uint64_t offset = 0;
  std::uint64_t written = 0;
  // End of file answers a read that finds no data, also the first one of an
  // empty file: it ends the data.
  auto read_at = [&](std::uint64_t at) -> std::uint32_t {
    try {
      return ReadDataSection(connection.get(), section.get(), at, buffer);
    } catch (const error::HresultException& e) {
      if (!IsEndOfFile(e.hresult())) throw;
      return 0;
    }
  };
  std::uint32_t n = read_at(0);
  while (n == kDriverReadSize) {
    offset += kDriverReadSize;
    written += winnt5::write_file(target, buffer.data(), kDriverReadSize);
    n = read_at(offset);
  }
  if (n > 0) written += winnt5::write_file(target, buffer.data(), n);
  return written;
}

}  // namespace VELTA::BL
