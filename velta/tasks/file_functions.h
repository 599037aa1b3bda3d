// Small file functions of the get-file task that the other response tasks
// and the forensic collection share: opening with WOW64 redirection off, the
// readable and size checks, digests and the file's identifier, the one-level
// directory listing and the copy of a file read through the sensor driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/win_types.h"
#include "tool/system/winapi.h"

struct QvcommClient;
struct QvcommDataFile;

namespace VELTA::BL {

// CreateFileW with no security attributes and no template; INVALID_HANDLE_VALUE
// on failure (no throw).
HANDLE OpenFileNoRedirection(const std::wstring& path, DWORD access, DWORD sharing,
                             DWORD disposition, DWORD flags);
// As above; an invalid handle raises error::win32exception with the last
// error and "cannot create/open a file".
HANDLE CreateFileOrThrow(const std::wstring& path, DWORD access, DWORD sharing, DWORD disposition,
                         DWORD flags);
// Opens the file for reading with read sharing only and closes it again; a
// file another process holds open for writing fails with 32.
void CheckFileReadable(const std::wstring& path);
// The size of an open file; "cannot get file size" on failure.
std::uint64_t GetFileSize(HANDLE file);
std::uint64_t GetFileSizeByPath(const std::wstring& path);
// A size above a limit other than 0 raises error::win32exception 223 "file
// size exceeds the limit".
void CheckFileSizeLimit(const std::wstring& path, std::uint64_t limit);
std::vector<std::uint8_t> FileMd5(const std::wstring& path);
std::vector<std::uint8_t> FileSha256(const std::wstring& path);
std::wstring FileMd5Text(const std::wstring& path);
std::wstring FileSha256Text(const std::wstring& path);
// The first 16 bytes of SHA-256(SHA-256 of the file, then the path's UTF-16
// units) as a GUID text.
std::wstring FileUuid(const std::wstring& path);
bool IsDirectoryAttribute(std::uint32_t attributes);
bool EqualsNoCase(const std::string& a, const std::string& b);
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
// The folder's entries, "." and ".." skipped; a folder that cannot be listed
// gives an ended iterator.
winapi::find_file_iterator OpenDirectoryIterator(const std::wstring& folder);
// As above through FindFirstFileExW, the names matched with case when asked.
winapi::find_file_iterator OpenDirectoryIteratorEx(const std::wstring& folder, bool case_sensitive,
                                                   bool large_fetch);

// Creation, last access and last write of an open file; a failing GetFileTime
// raises error::win32exception (naming `source` and `line`) "cannot retrieve
// the date and time that a file or directory was created, last accessed, and
// last modified".
struct FileTimes {
  FILETIME creation{};
  FILETIME last_access{};
  FILETIME last_write{};
};
FileTimes GetFileTimesOfHandle(HANDLE file, const char* source, int line);

// The sensor driver's command port; "cannot connect to driver" raised as
// error::HresultException. The caller disconnects (QvcommDisconnect).
QvcommClient* ConnectSensorDriver();
// The driver library's data section of a file (error::HresultException
// "cannot open file's data section"), its information ("cannot retrieve
// file's data section information") and reads ("cannot read file's data
// section").
QvcommDataFile* OpenDataSection(const std::wstring& path);
void QueryDataSectionInfo(QvcommClient* connection, QvcommDataFile* section);
std::uint32_t ReadDataSection(QvcommClient* connection, QvcommDataFile* section,
                              std::uint64_t offset, std::vector<std::uint8_t>& buffer);
// Copies the source's data, read through the driver in 64 KiB pieces past
// the sharing of its other openers, into a new hidden temporary file; the
// bytes written. The connection, section, buffer and destination are released
// on every path; a partly written destination is the caller's to delete.
std::uint64_t CopyFileThroughDriver(const std::wstring& source, const std::wstring& destination);

}  // namespace VELTA::BL
