#include "qb/qbapi.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/backup.h"
#include "platform/fs/encryption.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"

namespace VELTA::QB {

namespace {

namespace fs = platform::fs;
namespace sec = platform::security;

constexpr const char* kSource = "qb/qbapi";
constexpr std::size_t kMaxPath = 260;

// The store's scrambling key: keeps scanners from recognising stored malware;
// not a secret. Every byte is non-zero so no byte passes unchanged.
constexpr std::array<std::uint8_t, 8> kScrambleKey = {0x5A, 0xC3, 0x17, 0x9E,
                                                      0x64, 0xB1, 0x2D, 0xF8};

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

std::string Narrow(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

[[noreturn]] void Raise(DWORD code, const char* message) {
  throw error::win32exception(code, kSource, __LINE__, message);
}

// The fixed buffers of one copy: a stream header with room for its name, and
// one chunk of data.
constexpr std::size_t kHeaderBuffer = 536;
constexpr std::size_t kMaxStreamName = kHeaderBuffer - fs::kStreamHeaderSize;  // 516
constexpr std::size_t kChunk = 4096;
// Security descriptors of the file systems stay far below this.
constexpr std::uint64_t kMaxSecurityStream = 64 * 1024;

[[noreturn]] void Fail(int level, const std::string& text, DWORD code, const char* message) {
  BL::Log(level, text);
  Raise(code, message);
}

std::string Quoted(std::wstring_view path) {
  return "'" + Narrow(path) + "'";
}

// The log texts that differ between copying in and copying out.
struct StreamTexts {
  const char* read_name;
  const char* read_data;
  std::wstring_view path;  // named in the short-read record
};

// A backup read or write sequence on one handle, ended by its destructor
// when the copy raised before ending it itself.
template <bool Writing>
struct BackupSequence {
  HANDLE file;
  bool process_security;
  void* context = nullptr;
  ~BackupSequence() {
    if (!context) return;
    if constexpr (Writing)
      fs::BackupWrite(file, nullptr, 0, nullptr, 1, process_security, &context);
    else
      fs::BackupRead(file, nullptr, 0, nullptr, 1, process_security, &context);
  }
};
using BackupContext = BackupSequence<false>;
using WriteContext = BackupSequence<true>;

// Reads the next stream header (and a named stream's name after it) into
// `header`. False at the end of the streams. A header that is only partly
// there is a damaged stream: its size is unknown, so nothing can be skipped.
bool NextHeader(BackupContext& source, std::array<BYTE, kHeaderBuffer>& header,
                fs::WIN32_STREAM_ID* id, const StreamTexts& texts) {
  for (;;) {
    DWORD got = 0;
    const BOOL ok = fs::BackupRead(source.file, header.data(), fs::kStreamHeaderSize, &got, 0,
                                   source.process_security, &source.context);
    if (got == 0) return false;
    if (got < fs::kStreamHeaderSize)
      Fail(200, std::string(texts.read_data) + Hex(ERROR_INVALID_DATA), ERROR_INVALID_DATA,
           "cannot read data");
    std::memcpy(id, header.data(), fs::kStreamHeaderSize);
    // A kind the format does not know, or a negative size, is damage: nothing
    // is skipped or copied by such a header.
    if (id->dwStreamId < fs::BACKUP_DATA || id->dwStreamId > fs::BACKUP_GHOSTED_FILE_EXTENTS ||
        id->Size < 0)
      Fail(200, std::string(texts.read_data) + Hex(ERROR_INVALID_DATA), ERROR_INVALID_DATA,
           "cannot read data");
    if (!ok) {
      // The header is whole but the read failed: skip that stream's data.
      DWORD low = 0, high = 0;
      const auto size = static_cast<std::uint64_t>(id->Size);
      if (!fs::BackupSeek(source.file, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32),
                          &low, &high, &source.context)) {
        const DWORD err = platform::GetLastError();
        Fail(200, "could not backup seek: win32 error 0x" + Hex(err), err, "cannot seek backup");
      }
      continue;
    }
    if (id->dwStreamId == fs::BACKUP_ALTERNATE_DATA) {
      // The name must fit the header buffer; a larger or odd size is damage.
      if (id->dwStreamNameSize > kMaxStreamName || id->dwStreamNameSize % 2 != 0)
        Fail(200, std::string(texts.read_name) + Hex(ERROR_INVALID_DATA), ERROR_INVALID_DATA,
             "cannot read alternate data stream");
      DWORD name_got = 0;
      if (!fs::BackupRead(source.file, header.data() + fs::kStreamHeaderSize, id->dwStreamNameSize,
                          &name_got, 0, source.process_security, &source.context) ||
          name_got != id->dwStreamNameSize) {
        const DWORD err = platform::GetLastError() != ERROR_SUCCESS
                              ? platform::GetLastError()
                              : static_cast<DWORD>(ERROR_INVALID_DATA);
        Fail(200, std::string(texts.read_name) + Hex(err), err,
             "cannot read alternate data stream");
      }
    } else if (id->dwStreamNameSize != 0) {
      Fail(200, std::string(texts.read_name) + Hex(ERROR_INVALID_DATA), ERROR_INVALID_DATA,
           "cannot read alternate data stream");
    }
    return true;
  }
}

// A read that delivered less than the stream still holds: the object or the
// source was cut short.
[[noreturn]] void ShortRead(std::wstring_view path) {
  Fail(200,
       "could not read requested size of data: win32 error 0x" + Hex(ERROR_HANDLE_EOF) +
           Quoted(path),
       ERROR_HANDLE_EOF, "cannot read requested amount of data");
}

// Reads the next chunk of a stream's data (`want` bytes, all of them).
void ReadChunk(BackupContext& source, BYTE* buffer, DWORD want, const StreamTexts& texts) {
  DWORD got = 0;
  if (!fs::BackupRead(source.file, buffer, want, &got, 0, source.process_security,
                      &source.context)) {
    const DWORD err = platform::GetLastError();
    Fail(200, std::string(texts.read_data) + Hex(err), err, "cannot read data");
  }
  if (got != want) ShortRead(texts.path);
}

}  // namespace

void EnableBackupRestorePrivileges() {
  sec::Token token;
  if (DWORD err =
          sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token);
      err != ERROR_SUCCESS) {
    BL::Log(100, "could not retreive security token: win32 error 0x" + Hex(err));
  }
  std::vector<sec::LuidAndAttributes> changes(2);
  DWORD err = sec::LookupPrivilegeValue(L"SeBackupPrivilege", &changes[0].luid);
  if (err == ERROR_SUCCESS)
    err = sec::LookupPrivilegeValue(L"SeRestorePrivilege", &changes[1].luid);
  changes[0].attributes = changes[1].attributes = sec::SE_PRIVILEGE_ENABLED;
  if (err == ERROR_SUCCESS) {
    bool not_all_assigned = false;
    err = token ? sec::AdjustTokenPrivileges(token, changes, &not_all_assigned)
                : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    // Windows reports a token lacking a privilege through the last error of a
    // call that succeeded; the service must see that it cannot copy.
    if (err == ERROR_SUCCESS && not_all_assigned) err = ERROR_NOT_ALL_ASSIGNED;
  }
  if (err != ERROR_SUCCESS)
    BL::Log(100, "could not adjust backup/restore privileges: win32 error 0x" + Hex(err));
}

HANDLE OpenForBackup(std::wstring_view path) {
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                fs::OPEN_EXISTING, fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) Raise(platform::GetLastError(), "cannot open file for backup");
  return file;
}

void BackupToStorage(HANDLE source, std::wstring_view object_path,
                     std::vector<std::uint8_t>& security, DWORD attributes) {
  const std::string quoted = Quoted(object_path);
  HANDLE object = INVALID_HANDLE_VALUE;
  {
    Unimpersonated service;
    object = fs::CreateFileW(object_path, fs::GENERIC_WRITE | sec::WRITE_DAC | sec::WRITE_OWNER,
                             fs::FILE_SHARE_READ, nullptr, fs::CREATE_ALWAYS,
                             fs::FILE_FLAG_BACKUP_SEMANTICS | fs::FILE_ATTRIBUTE_HIDDEN, nullptr);
  }
  if (object == INVALID_HANDLE_VALUE) {
    const DWORD err = platform::GetLastError();
    Fail(200, "could not create Q&B file: win32 error 0x" + Hex(err) + quoted, err,
         "cannot create Q&B file");
  }
  struct Closer {
    HANDLE handle;
    ~Closer() { platform::CloseHandle(handle); }
  } close_object{object};

  std::array<BYTE, kHeaderBuffer> header{};
  std::array<BYTE, kChunk> data{};
  BackupContext in{source, true};
  WriteContext out{object, false};
  const StreamTexts texts{"could read alternative data: win32 error 0x",
                          "could read data: win32 error 0x", object_path};
  auto write = [&](const BYTE* bytes, DWORD size, const std::string& text, const char* message) {
    Unimpersonated service;
    DWORD written = 0;
    if (!fs::BackupWrite(object, bytes, size, &written, 0, false, &out.context)) {
      const DWORD err = platform::GetLastError();
      Fail(200, text + Hex(err), err, message);
    }
  };
  fs::WIN32_STREAM_ID id;
  while (NextHeader(in, header, &id, texts)) {
    const auto size = static_cast<std::uint64_t>(id.Size);
    if (id.dwStreamId == fs::BACKUP_SECURITY_DATA) {
      if (size > kMaxSecurityStream)
        Fail(200, "could read security data: win32 error 0x" + Hex(ERROR_INVALID_DATA),
             ERROR_INVALID_DATA, "cannot read security data");
      security.assign(header.begin(), header.begin() + fs::kStreamHeaderSize);
      security.resize(fs::kStreamHeaderSize + size);
      DWORD got = 0;
      if (size > 0 && (!fs::BackupRead(source, security.data() + fs::kStreamHeaderSize,
                                       static_cast<DWORD>(size), &got, 0, true, &in.context) ||
                       got != size)) {
        const DWORD err = got != size && platform::GetLastError() == ERROR_SUCCESS
                              ? static_cast<DWORD>(ERROR_HANDLE_EOF)
                              : platform::GetLastError();
        Fail(200, "could read security data: win32 error 0x" + Hex(err), err,
             "cannot read security data");
      }
      continue;
    }
    {
      Unimpersonated service;
      DWORD written = 0;
      if (!fs::BackupWrite(object, header.data(), fs::kStreamHeaderSize + id.dwStreamNameSize,
                           &written, 0, false, &out.context)) {
        const DWORD err = platform::GetLastError();
        Fail(200,
             "could not write stream: win32 error 0x" + Hex(err) + quoted + ", id=0x" +
                 Hex(id.dwStreamId),
             err, "cannot write stream");
      }
    }
    for (std::uint64_t left = size; left > 0;) {
      const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, kChunk));
      ReadChunk(in, data.data(), chunk, texts);
      if (id.dwStreamId != fs::BACKUP_EA_DATA) Scramble(data.data(), chunk);
      write(data.data(), chunk, "could write data: win32 error 0x", "cannot write data");
      left -= chunk;
    }
  }
  if (!fs::BackupRead(source, nullptr, 0, nullptr, 1, true, &in.context)) {
    const DWORD err = platform::GetLastError();
    Fail(200, "could not complete backuped source file: win32 error 0x" + Hex(err) + quoted, err,
         "cannot complete backup (read source file)");
  }

  if (attributes & fs::FILE_ATTRIBUTE_ENCRYPTED) {
    // The contents once more, read plainly, after the backup streams.
    std::int64_t file_size = 0;
    if (!fs::GetFileSizeEx(source, &file_size)) file_size = 0;
    fs::WIN32_STREAM_ID plain;
    plain.dwStreamId = fs::BACKUP_DATA;
    plain.Size = file_size;
    std::memcpy(header.data(), &plain, fs::kStreamHeaderSize);
    {
      Unimpersonated service;
      DWORD written = 0;
      if (!fs::BackupWrite(object, header.data(), fs::kStreamHeaderSize, &written, 0, false,
                           &out.context)) {
        const DWORD err = platform::GetLastError();
        Fail(200, "could not write stream(backup_data): win32 error 0x" + Hex(err) + quoted, err,
             "cannot write stream (backup_data)");
      }
    }
    // Plain reads from the start; the backup reads leave the pointer alone.
    (void)fs::SetFilePointer(source, 0, nullptr, fs::FILE_BEGIN);
    for (auto left = static_cast<std::uint64_t>(file_size); left > 0;) {
      const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, kChunk));
      DWORD got = 0;
      if (!fs::ReadFile(source, data.data(), chunk, &got, nullptr) || got != chunk) {
        const DWORD err = got != chunk && platform::GetLastError() == ERROR_SUCCESS
                              ? static_cast<DWORD>(ERROR_HANDLE_EOF)
                              : platform::GetLastError();
        Fail(200, "could not read requested size of data: win32 error 0x" + Hex(err) + quoted, err,
             "cannot read requested amount of data");
      }
      Scramble(data.data(), chunk);
      write(data.data(), chunk, "could write data: win32 error 0x", "cannot write data");
      left -= chunk;
    }
  }

  Unimpersonated service;
  if (!fs::BackupWrite(object, nullptr, 0, nullptr, 1, false, &out.context)) {
    const DWORD err = platform::GetLastError();
    Fail(200, "could not complete backup dest file: win32 error 0x" + Hex(err) + quoted, err,
         "cannot complete backup (write destination file)");
  }
}

void RestoreFromStorage(HANDLE object, std::wstring_view destination,
                        const std::vector<std::uint8_t>& security, DWORD attributes, bool encrypted,
                        std::uint64_t creation_time, std::uint64_t access_time,
                        std::uint64_t write_time) {
  const std::wstring path = ToExtendedPath(destination);
  const std::string quoted = Quoted(path);
  CheckNoReparsePoint(path);

  // A link on the way (a parent swapped after the check above, or the
  // destination itself) would send the write elsewhere: the open follows none.
  DWORD create_error = ERROR_SUCCESS;
  fs::File created =
      fs::File::Open(path, fs::GENERIC_READ | fs::GENERIC_WRITE | sec::WRITE_DAC | sec::WRITE_OWNER,
                     fs::FILE_SHARE_READ, fs::CREATE_ALWAYS, fs::FILE_FLAG_BACKUP_SEMANTICS,
                     &create_error, fs::kHostNoLinks);
  if (!created) {
    // The open refuses a link on its way with 123; an invalid name gives the
    // same code before any path is resolved.
    if (create_error == ERROR_INVALID_NAME && fs::TryToHostPath(path)) {
      BL::Log(200, "could not restored to reparse point: " + quoted);
      Raise(ERROR_INVALID_NAME, "cannot create file to restore: reparse point");
    }
    Fail(200, "could not create restored file: win32 error 0x" + Hex(create_error) + quoted,
         create_error, "cannot create file to restore");
  }
  HANDLE file = fs::InsertFileHandle(std::move(created));
  bool open = true;
  struct Closer {
    HANDLE& handle;
    bool& open;
    ~Closer() {
      if (open) platform::CloseHandle(handle);
    }
  } close_file{file, open};
  // A full disk leaves nothing half-written behind.
  auto discard_on_full = [&](DWORD err) {
    if (err == ERROR_DISK_FULL && open) {
      open = false;
      DiscardFile(file, path);
    }
  };

  std::array<BYTE, kHeaderBuffer> header{};
  std::array<BYTE, kChunk> data{};
  BackupContext in{object, true};
  WriteContext out{file, true};
  const StreamTexts texts{"could not read alternative data: win32 error 0x",
                          "could not read ata: win32 error 0x", path};
  // A damaged object file (a header that makes no sense, a stream cut short,
  // a size that runs past its end) leaves no half-restored file behind.
  try {
    fs::WIN32_STREAM_ID id;
    while (NextHeader(in, header, &id, texts)) {
      const auto size = static_cast<std::uint64_t>(id.Size);
      if (id.dwStreamId == fs::BACKUP_SECURITY_DATA) {
        // The object file's own descriptor: read and dropped.
        for (std::uint64_t left = size; left > 0;) {
          const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, kChunk));
          DWORD got = 0;
          if (!fs::BackupRead(object, data.data(), chunk, &got, 0, true, &in.context) ||
              got != chunk) {
            const DWORD err = got != chunk && platform::GetLastError() == ERROR_SUCCESS
                                  ? static_cast<DWORD>(ERROR_HANDLE_EOF)
                                  : platform::GetLastError();
            Fail(200, "could not read security data: win32 error 0x" + Hex(err), err,
                 "cannot read security data");
          }
          left -= chunk;
        }
        if (!security.empty()) {
          DWORD written = 0;
          if (!fs::BackupWrite(file, security.data(), static_cast<DWORD>(security.size()), &written,
                               0, true, &out.context)) {
            const DWORD err = platform::GetLastError();
            BL::Log(200, "could not write DACL: win32 error 0x" + Hex(err) + quoted);
            if (err != ERROR_INVALID_SECURITY_DESCR) {
              discard_on_full(err);
              Raise(err, "cannot write DACL");
            }
            // Restored with the destination folder's defaults instead.
            BL::Log(300, "restored without its security descriptor: " + Narrow(path));
          }
        }
        continue;
      }
      DWORD written = 0;
      if (!fs::BackupWrite(file, header.data(), fs::kStreamHeaderSize + id.dwStreamNameSize,
                           &written, 0, true, &out.context)) {
        const DWORD err = platform::GetLastError();
        discard_on_full(err);
        Fail(200, "could not backup write: win32 error 0x" + Hex(err) + quoted, err,
             "cannot write to backup");
      }
      for (std::uint64_t left = size; left > 0;) {
        const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, kChunk));
        ReadChunk(in, data.data(), chunk, texts);
        if (!encrypted && id.dwStreamId != fs::BACKUP_EA_DATA) Scramble(data.data(), chunk);
        if (!fs::BackupWrite(file, data.data(), chunk, &written, 0, true, &out.context)) {
          const DWORD err = platform::GetLastError();
          discard_on_full(err);
          Fail(200, "could not write data: win32 error 0x" + Hex(err), err, "cannot write data");
        }
        left -= chunk;
      }
    }
  } catch (const error::win32exception& e) {
    const DWORD code = e.code();
    if ((code == ERROR_INVALID_DATA || code == ERROR_HANDLE_EOF || code == fs::ERROR_SEEK) &&
        open) {
      open = false;
      DiscardFile(file, path);
    }
    throw;
  }
  if (!fs::BackupRead(object, nullptr, 0, nullptr, 1, true, &in.context)) {
    const DWORD err = platform::GetLastError();
    Fail(200, "could not complete restore read file: win32 error 0x" + Hex(err) + quoted, err,
         "cannot complete backup read");
  }
  if (!fs::BackupWrite(file, nullptr, 0, nullptr, 1, true, &out.context)) {
    const DWORD err = platform::GetLastError();
    discard_on_full(err);
    Fail(200, "could not complete restore write file: win32 error 0x" + Hex(err) + quoted, err,
         "cannot complete restore write");
  }
  if (attributes & fs::FILE_ATTRIBUTE_COMPRESSED) {
    USHORT format = fs::COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (!fs::DeviceIoControl(file, fs::FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                             &returned, nullptr)) {
      const DWORD err = platform::GetLastError();
      Fail(200, "could not set compressed flag: win32 error 0x" + Hex(err), err,
           "cannot set compressed flag");
    }
  }
  open = false;
  platform::CloseHandle(file);

  if (attributes & fs::FILE_ATTRIBUTE_ENCRYPTED) {
    // No file system of this platform encrypts: the file stays as restored.
    if (DWORD err = fs::EncryptFile(path); err != ERROR_SUCCESS)
      BL::Log(300, "could not encrypt file: " + Narrow(path) + ", win32 error 0x" + Hex(err));
  }
  // The attributes and times go through one handle opened without following
  // links, so a link swapped onto the path since the create changes nothing
  // elsewhere. It asks only for the right to write attributes, all it uses.
  DWORD reopen_error = ERROR_SUCCESS;
  fs::File reopened =
      fs::File::Open(path, fs::GENERIC_READ | fs::FILE_WRITE_ATTRIBUTES, fs::FILE_SHARE_ALL,
                     fs::OPEN_EXISTING, 0, &reopen_error, fs::kHostNoLinks);
  if (!reopened || fs::SetOpenFileAttributes(reopened.descriptor(), attributes) != ERROR_SUCCESS)
    BL::Log(300, "could not set file attributes for: " + Narrow(path));
  if (creation_time == 0) {
    BL::Log(300, "file's times attributes for file: " + quoted + " not set");
    return;
  }
  if (!reopened) {
    BL::Log(200, "could not reopen file: " + quoted + " err=0x" + Hex(reopen_error));
    return;
  }
  HANDLE again = fs::InsertFileHandle(std::move(reopened));
  const FILETIME creation = platform::ToFileTime(creation_time);
  const FILETIME access = platform::ToFileTime(access_time);
  const FILETIME write = platform::ToFileTime(write_time);
  if (!fs::SetFileTime(again, &creation, &access, &write))
    BL::Log(300, "could not set file times for: " + Narrow(path));
  platform::CloseHandle(again);
}

Unimpersonated::Unimpersonated() : restore_(winapi::open_current_token()) {
  sec::SetThreadToken(nullptr);
}

std::wstring ToExtendedPath(std::wstring_view path) {
  if (path.size() < kMaxPath || path.starts_with(L"\\\\?\\")) return std::wstring(path);
  if (path.size() > 1 && path[1] == L':') return L"\\\\?\\" + std::wstring(path);
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
  return std::wstring(path);
}

void CheckNoReparsePoint(std::wstring_view path) {
  std::wstring_view parent = path;
  for (;;) {
    const std::size_t cut = parent.find_last_of(L"\\/");
    if (cut == std::wstring_view::npos || cut == 0) return;
    parent = parent.substr(0, cut);
    const DWORD attributes = fs::GetFileAttributes(parent);
    if (attributes != fs::INVALID_FILE_ATTRIBUTES &&
        (attributes & fs::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      BL::Log(200, "could not restored to reparse point: '" + Narrow(path) + "'");
      Raise(ERROR_INVALID_NAME, "cannot create file to restore: reparse point");
    }
  }
}

void Scramble(std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) data[i] ^= kScrambleKey[i % kScrambleKey.size()];
}

void DiscardFile(HANDLE file, std::wstring_view path) {
  (void)fs::SetFileValidData(file, 0);
  // Emptied before the delete, so a delete that fails leaves no partial copy.
  if (auto open = fs::FileFromHandle(file)) {
    (void)open->Seek(0, fs::FILE_BEGIN);
    (void)open->SetEndOfFile();
  }
  platform::CloseHandle(file);
  (void)fs::DeleteFile(path);
}

}  // namespace VELTA::QB
