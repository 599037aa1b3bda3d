#include "platform/fs/backup.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_file.h"
#include "platform/fs/path.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"

namespace platform::fs {

namespace {

namespace sec = platform::security;

constexpr char kStreamPrefix[] = "user.velta.stream.";
constexpr char kUserPrefix[] = "user.";
constexpr char kPlatformPrefix[] = "velta.";
// What one host attribute holds: bounds every stream but the contents.
constexpr std::uint64_t kMaxSmallStream = 16u << 20;
// ":" + 255 UTF-16 units + ":$DATA".
constexpr DWORD kMaxNameSize = 2 * (1 + 255 + 6);

// One stream of a read sequence: header and name, then data kept here or
// read from the file.
struct ReadStream {
  std::vector<BYTE> head;
  std::vector<BYTE> data;
  bool from_file = false;
  std::uint64_t size = 0;
};

struct Context {
  bool reading = false;
  // Reading.
  std::vector<ReadStream> streams;
  std::size_t index = 0;
  std::uint64_t position = 0;  // inside streams[index], header included
  // Writing.
  BYTE header[kStreamHeaderSize] = {};
  std::size_t header_got = 0;
  WIN32_STREAM_ID id{};
  std::vector<BYTE> name;
  std::uint64_t data_got = 0;
  std::vector<BYTE> pending;
};

struct Control {
  std::mutex lock;
  std::optional<std::pair<DWORD, DWORD>> read_failure;  // bytes, code
  std::optional<std::pair<dev_t, ino_t>> write_failure;
  struct Raw {
    dev_t device;
    ino_t inode;
    std::vector<BYTE> bytes;
  };
  std::optional<Raw> raw_streams;
};
Control& TestControl() {
  static Control control;
  return control;
}

std::vector<BYTE> Header(DWORD id, std::uint64_t size, const std::u16string& name) {
  WIN32_STREAM_ID header;
  header.dwStreamId = id;
  header.Size = static_cast<std::int64_t>(size);
  header.dwStreamNameSize = static_cast<DWORD>(name.size() * 2);
  std::vector<BYTE> bytes(kStreamHeaderSize + header.dwStreamNameSize);
  std::memcpy(bytes.data(), &header, kStreamHeaderSize);
  for (std::size_t i = 0; i < name.size(); ++i) {
    bytes[kStreamHeaderSize + 2 * i] = static_cast<BYTE>(name[i] & 0xFF);
    bytes[kStreamHeaderSize + 2 * i + 1] = static_cast<BYTE>(name[i] >> 8);
  }
  return bytes;
}

void AddSmall(std::vector<ReadStream>& streams, DWORD id, std::vector<BYTE> data,
              const std::u16string& name = {}) {
  ReadStream stream;
  stream.head = Header(id, data.size(), name);
  stream.size = data.size();
  stream.data = std::move(data);
  streams.push_back(std::move(stream));
}

std::optional<std::vector<BYTE>> Xattr(int fd, const std::string& name) {
  const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::vector<BYTE> value(static_cast<std::size_t>(size));
  const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

DWORD BuildStreams(HANDLE handle, File& file, bool process_security, Context* context) {
  const int fd = file.descriptor();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Win32FromErrno(errno);
  auto& streams = context->streams;
  if (process_security) {
    auto descriptor = Xattr(fd, sec::kSecurityAttribute);
    if (!descriptor)
      descriptor = sec::ToSelfRelative(sec::HostFileDescriptor(st.st_uid, st.st_gid, st.st_mode));
    AddSmall(streams, BACKUP_SECURITY_DATA, std::move(*descriptor));
  }
  std::vector<BYTE> eas(64 * 1024);
  for (;;) {
    IO_STATUS_BLOCK status;
    const NTSTATUS rc = NtQueryEaFile(handle, &status, eas.data(), static_cast<ULONG>(eas.size()),
                                      0, nullptr, 0, nullptr, 1);
    if ((rc == STATUS_BUFFER_OVERFLOW || rc == STATUS_BUFFER_TOO_SMALL) &&
        eas.size() < kMaxSmallStream) {
      eas.resize(eas.size() * 2);
      continue;
    }
    if (rc == STATUS_SUCCESS && status.Information > 0) {
      eas.resize(status.Information);
      AddSmall(streams, BACKUP_EA_DATA, std::move(eas));
    }
    break;
  }
  if (S_ISREG(st.st_mode)) {
    ReadStream data;
    data.size = static_cast<std::uint64_t>(st.st_size);
    data.head = Header(BACKUP_DATA, data.size, {});
    data.from_file = true;
    streams.push_back(std::move(data));
  }
  for (const std::string& name : ListHostAttributeNames(fd)) {
    if (name.rfind(kStreamPrefix, 0) != 0 || name.size() == sizeof kStreamPrefix - 1) continue;
    const auto wide = TryUtf8ToWide(name.substr(sizeof kStreamPrefix - 1));
    auto value = Xattr(fd, name);
    if (!wide || !value) continue;
    AddSmall(streams, BACKUP_ALTERNATE_DATA, std::move(*value), u":" + ToUtf16(*wide) + u":$DATA");
  }
  return ERROR_SUCCESS;
}

// The raw bytes the test control hands to the next read sequence of this
// file, when it has armed some.
std::optional<std::vector<BYTE>> TakeRawStreams(int fd) {
  auto& control = TestControl();
  std::lock_guard guard(control.lock);
  struct stat st {};
  if (!control.raw_streams || ::fstat(fd, &st) != 0 || st.st_dev != control.raw_streams->device ||
      st.st_ino != control.raw_streams->inode)
    return std::nullopt;
  std::vector<BYTE> bytes = std::move(control.raw_streams->bytes);
  control.raw_streams.reset();
  return bytes;
}

// Cuts raw bytes into streams as their headers give them; whatever the bytes
// cut short (a header, a name, data) ends where they end.
void SplitRawStreams(const std::vector<BYTE>& raw, Context* context) {
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t left = raw.size() - at;
    ReadStream stream;
    std::size_t head = std::min(left, kStreamHeaderSize);
    std::uint64_t size = 0;
    if (head == kStreamHeaderSize) {
      WIN32_STREAM_ID id;
      std::memcpy(&id, &raw[at], kStreamHeaderSize);
      head += std::min<std::size_t>(id.dwStreamNameSize, left - head);
      size = std::min<std::uint64_t>(static_cast<std::uint64_t>(id.Size), left - head);
    }
    stream.head.assign(raw.begin() + static_cast<std::ptrdiff_t>(at),
                       raw.begin() + static_cast<std::ptrdiff_t>(at + head));
    stream.data.assign(raw.begin() + static_cast<std::ptrdiff_t>(at + head),
                       raw.begin() + static_cast<std::ptrdiff_t>(at + head + size));
    stream.size = size;
    context->streams.push_back(std::move(stream));
    at += head + static_cast<std::size_t>(size);
  }
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// The descriptor a file has now: the stored one, else its host one.
sec::SecurityDescriptor CurrentDescriptor(int fd) {
  sec::SecurityDescriptor current;
  if (auto stored = Xattr(fd, sec::kSecurityAttribute);
      stored && sec::FromSelfRelative(stored->data(), stored->size(), &current) == ERROR_SUCCESS)
    return current;
  struct stat st {};
  if (::fstat(fd, &st) == 0) current = sec::HostFileDescriptor(st.st_uid, st.st_gid, st.st_mode);
  return current;
}

// Applies a stream whose bytes are all in: named streams, attributes, security.
DWORD FinishStream(int fd, const Context& c, bool process_security) {
  switch (c.id.dwStreamId) {
    case BACKUP_ALTERNATE_DATA: {
      std::u16string name(c.name.size() / 2, u'\0');
      for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(c.name[2 * i] | (c.name[2 * i + 1] << 8));
      // ":NAME:$DATA"
      if (name.size() < 8 || name[0] != u':' || !name.ends_with(u":$DATA"))
        return ERROR_INVALID_DATA;
      const std::u16string bare = name.substr(1, name.size() - 7);
      const auto wide = TryFromUtf16(bare);
      if (bare.empty() || !wide || wide->find_first_of(L":\\/") != std::wstring::npos)
        return ERROR_INVALID_DATA;
      const std::string key = kStreamPrefix + WideToUtf8(*wide);
      if (::fsetxattr(fd, key.c_str(), c.pending.data(), c.pending.size(), 0) != 0)
        return errno == E2BIG || errno == ENOSPC ? ERROR_DISK_FULL : Win32FromErrno(errno);
      return ERROR_SUCCESS;
    }
    case BACKUP_EA_DATA: {
      // FILE_FULL_EA_INFORMATION entries, every length checked against the list.
      const auto& list = c.pending;
      for (std::size_t at = 0; !list.empty();) {
        if (at + 8 > list.size()) return ERROR_INVALID_DATA;
        std::uint32_t next = 0;
        std::uint16_t value_length = 0;
        std::memcpy(&next, &list[at], 4);
        std::memcpy(&value_length, &list[at + 6], 2);
        const std::size_t name_length = list[at + 5];
        if (name_length == 0 || at + 9 + name_length + value_length > list.size())
          return ERROR_INVALID_DATA;
        const std::string name(reinterpret_cast<const char*>(&list[at + 8]), name_length);
        // The platform's own attributes are never set from outside data.
        if (name.find('\0') != std::string::npos || name.rfind(kPlatformPrefix, 0) == 0)
          return ERROR_INVALID_DATA;
        const std::string key = kUserPrefix + name;
        if (::fsetxattr(fd, key.c_str(), &list[at + 9 + name_length], value_length, 0) != 0)
          return errno == E2BIG || errno == ENOSPC ? ERROR_DISK_FULL : Win32FromErrno(errno);
        if (next == 0) break;
        if (next < 8 || at + next >= list.size()) return ERROR_INVALID_DATA;
        at += next;
      }
      return ERROR_SUCCESS;
    }
    case BACKUP_SECURITY_DATA: {
      if (!process_security) return ERROR_SUCCESS;
      sec::SecurityDescriptor descriptor;
      if (sec::FromSelfRelative(c.pending.data(), c.pending.size(), &descriptor) != ERROR_SUCCESS)
        return ERROR_INVALID_SECURITY_DESCR;
      if (DWORD rc = sec::CheckSecurityChange(CurrentDescriptor(fd), descriptor,
                                              sec::OWNER_SECURITY_INFORMATION |
                                                  sec::GROUP_SECURITY_INFORMATION |
                                                  sec::DACL_SECURITY_INFORMATION);
          rc != ERROR_SUCCESS)
        return rc;
      const auto bytes = sec::ToSelfRelative(descriptor);
      if (::fsetxattr(fd, sec::kSecurityAttribute, bytes.data(), bytes.size(), 0) != 0)
        return Win32FromErrno(errno);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_SUCCESS;
  }
}

bool DataWriteFails(int fd) {
  auto& control = TestControl();
  std::lock_guard guard(control.lock);
  if (!control.write_failure) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != control.write_failure->first ||
      st.st_ino != control.write_failure->second)
    return false;
  control.write_failure.reset();
  return true;
}

// What both calls start with: an abort frees the context, a bad argument
// fails. Null (with *answer the call's result) when the call is over.
std::shared_ptr<File> Begin(HANDLE handle, const void* buffer, DWORD count, BOOL abort,
                            void** context, BOOL* answer) {
  *answer = 0;
  if (!context) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (abort) {
    delete static_cast<Context*>(*context);
    *context = nullptr;
    *answer = 1;
    return nullptr;
  }
  auto file = FileFromHandle(handle);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!buffer && count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return file;
}

}  // namespace

BOOL BackupRead(HANDLE handle, BYTE* buffer, DWORD count, DWORD* read, BOOL abort,
                BOOL process_security, void** context) {
  if (read) *read = 0;
  BOOL answer = 0;
  auto file = Begin(handle, buffer, count, abort, context, &answer);
  if (!file) return answer;
  auto* c = static_cast<Context*>(*context);
  if (!c) {
    auto fresh = std::make_unique<Context>();
    fresh->reading = true;
    if (auto raw = TakeRawStreams(file->descriptor()))
      SplitRawStreams(*raw, fresh.get());
    else if (DWORD rc = BuildStreams(handle, *file, process_security, fresh.get()))
      return Fail(rc);
    c = fresh.release();
    *context = c;
  }
  if (!c->reading) return Fail(ERROR_INVALID_PARAMETER);

  std::optional<std::pair<DWORD, DWORD>> failure;
  {
    auto& control = TestControl();
    std::lock_guard guard(control.lock);
    failure.swap(control.read_failure);
  }
  if (failure) count = std::min(count, failure->first);

  // Past a finished stream: the next one.
  while (c->index < c->streams.size() &&
         c->position >= c->streams[c->index].head.size() + c->streams[c->index].size) {
    ++c->index;
    c->position = 0;
  }
  DWORD done = 0;
  if (c->index < c->streams.size()) {
    const ReadStream& s = c->streams[c->index];
    while (done < count && c->position < s.head.size() + s.size) {
      if (c->position < s.head.size()) {
        const std::size_t n = std::min<std::size_t>(count - done, s.head.size() - c->position);
        std::memcpy(buffer + done, s.head.data() + c->position, n);
        done += static_cast<DWORD>(n);
        c->position += n;
        continue;
      }
      const std::uint64_t at = c->position - s.head.size();
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(count - done, s.size - at));
      if (!s.from_file) {
        std::memcpy(buffer + done, s.data.data() + at, n);
      } else {
        std::size_t got = 0;
        if (DWORD rc = file->ReadAt(at, buffer + done, n, &got)) {
          if (read) *read = done;
          return Fail(rc);
        }
        // A file cut short while it is read: the stream cannot be completed.
        if (got < n) {
          if (read) *read = done + static_cast<DWORD>(got);
          return Fail(ERROR_HANDLE_EOF);
        }
      }
      done += static_cast<DWORD>(n);
      c->position += n;
    }
  }
  if (read) *read = done;
  if (failure) return Fail(failure->second);
  return 1;
}

BOOL BackupSeek(HANDLE handle, DWORD low, DWORD high, DWORD* low_moved, DWORD* high_moved,
                void** context) {
  if (low_moved) *low_moved = 0;
  if (high_moved) *high_moved = 0;
  if (!FileFromHandle(handle)) return Fail(ERROR_INVALID_HANDLE);
  auto* c = context ? static_cast<Context*>(*context) : nullptr;
  if (!c || !c->reading) return Fail(ERROR_INVALID_PARAMETER);
  const std::uint64_t wanted = (static_cast<std::uint64_t>(high) << 32) | low;
  std::uint64_t moved = 0;
  if (c->index < c->streams.size()) {
    const ReadStream& s = c->streams[c->index];
    // Only data can be skipped; a header still being read stays.
    if (c->position >= s.head.size()) {
      moved = std::min(wanted, s.head.size() + s.size - c->position);
      c->position += moved;
    }
  }
  if (low_moved) *low_moved = static_cast<DWORD>(moved);
  if (high_moved) *high_moved = static_cast<DWORD>(moved >> 32);
  return moved == wanted ? 1 : Fail(ERROR_SEEK);
}

BOOL BackupWrite(HANDLE handle, const BYTE* buffer, DWORD count, DWORD* written, BOOL abort,
                 BOOL process_security, void** context) {
  if (written) *written = 0;
  BOOL answer = 0;
  auto file = Begin(handle, buffer, count, abort, context, &answer);
  if (!file) return answer;
  auto* c = static_cast<Context*>(*context);
  if (!c) {
    c = new Context;
    *context = c;
  }
  if (c->reading) return Fail(ERROR_INVALID_PARAMETER);
  const int fd = file->descriptor();

  DWORD used = 0;
  for (;;) {
    const DWORD left = count - used;
    if (c->header_got < kStreamHeaderSize) {
      if (left == 0) break;
      const std::size_t n = std::min<std::size_t>(left, kStreamHeaderSize - c->header_got);
      std::memcpy(c->header + c->header_got, buffer + used, n);
      c->header_got += n;
      used += static_cast<DWORD>(n);
      if (c->header_got < kStreamHeaderSize) continue;
      std::memcpy(&c->id, c->header, kStreamHeaderSize);
      const bool small = c->id.dwStreamId == BACKUP_EA_DATA ||
                         c->id.dwStreamId == BACKUP_SECURITY_DATA ||
                         c->id.dwStreamId == BACKUP_ALTERNATE_DATA;
      if (c->id.Size < 0 || c->id.dwStreamNameSize > kMaxNameSize ||
          c->id.dwStreamNameSize % 2 != 0 ||
          (small && static_cast<std::uint64_t>(c->id.Size) > kMaxSmallStream)) {
        if (written) *written = used;
        return Fail(ERROR_INVALID_DATA);
      }
      c->name.clear();
      c->pending.clear();
      c->data_got = 0;
      continue;
    }
    if (c->name.size() < c->id.dwStreamNameSize) {
      if (left == 0) break;
      const std::size_t n = std::min<std::size_t>(left, c->id.dwStreamNameSize - c->name.size());
      c->name.insert(c->name.end(), buffer + used, buffer + used + n);
      used += static_cast<DWORD>(n);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(c->id.Size);
    if (c->data_got < size) {
      if (left == 0) break;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, size - c->data_got));
      if (c->id.dwStreamId == BACKUP_DATA) {
        if (DataWriteFails(fd)) {
          if (written) *written = used;
          return Fail(ERROR_DISK_FULL);
        }
        DWORD rc = file->Seek(static_cast<std::int64_t>(c->data_got), FILE_BEGIN);
        std::size_t put = 0;
        if (rc == ERROR_SUCCESS) rc = file->Write(buffer + used, n, &put);
        if (rc == ERROR_SUCCESS && put < n) rc = ERROR_DISK_FULL;
        if (rc != ERROR_SUCCESS) {
          if (written) *written = used;
          return Fail(rc);
        }
      } else if (c->id.dwStreamId <= BACKUP_ALTERNATE_DATA) {
        c->pending.insert(c->pending.end(), buffer + used, buffer + used + n);
      }
      c->data_got += n;
      used += static_cast<DWORD>(n);
      continue;
    }
    const DWORD rc = FinishStream(fd, *c, process_security);
    c->header_got = 0;
    c->pending.clear();
    if (rc != ERROR_SUCCESS) {
      if (written) *written = used;
      return Fail(rc);
    }
  }
  if (written) *written = used;
  return 1;
}

BOOL SetFileValidData(HANDLE handle, std::int64_t valid_data_length) {
  auto file = FileFromHandle(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (!sec::CallerHasPrivilegeEnabled(L"SeManageVolumePrivilege"))
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  std::uint64_t size = 0;
  if (DWORD rc = file->Size(&size)) return Fail(rc);
  if (valid_data_length < 0 || static_cast<std::uint64_t>(valid_data_length) > size)
    return Fail(ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

namespace backup_testing {

void FailNextRead(DWORD after_bytes, DWORD code) {
  auto& control = TestControl();
  std::lock_guard guard(control.lock);
  control.read_failure = std::make_pair(after_bytes, code);
}

void FailNextWrite(std::wstring_view windows_path) {
  const auto host = TryToHostPath(windows_path);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0) return;
  auto& control = TestControl();
  std::lock_guard guard(control.lock);
  control.write_failure = std::make_pair(st.st_dev, st.st_ino);
}

bool YieldRawStreams(std::wstring_view windows_path, std::string_view bytes) {
  const auto host = TryToHostPath(windows_path);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0) return false;
  auto& control = TestControl();
  std::lock_guard guard(control.lock);
  control.raw_streams =
      Control::Raw{st.st_dev, st.st_ino, std::vector<BYTE>(bytes.begin(), bytes.end())};
  return true;
}

void Reset() {
  auto& control = TestControl();
  std::lock_guard guard(control.lock);
  control.read_failure.reset();
  control.write_failure.reset();
  control.raw_streams.reset();
}

}  // namespace backup_testing

}  // namespace platform::fs
