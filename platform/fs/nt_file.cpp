/*
 * Presents the host's extended attributes as Windows EAs and named streams, packed into the
 * caller's buffer as chains of variable-length records. ListHostAttributeNames supplies the raw
 * names; ListEaNames keeps the user's own and NamedStreams those under the stream prefix, so
 * neither view shows the other's. In a chain, a record's first four bytes give the distance to the
 * next, and zero ends it. NtQueryInformationFile turns a handle into a descriptor, then answers
 * the file index itself or passes on to QueryStreamInformation.
 */
#include "platform/fs/nt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/usn_journal.h"

namespace platform::fs {

namespace {

// An array, so sizeof counts the closing NUL; hence the "sizeof - 1" wherever a prefix length is
// meant.
constexpr char kUserPrefix[] = "user.";
// The platform's own attributes ("user.velta.attributes", the named streams)
// are no extended attributes of the file.
constexpr char kPlatformPrefix[] = "velta.";
constexpr char kStreamPrefix[] = "user.velta.stream.";
// A record stores the name length in one byte and the value length in two, which sets both limits.
constexpr std::size_t kMaxEaName = 255;
constexpr std::size_t kMaxEaValue = 0xFFFF;

// Rounds up to a multiple of four: 14 becomes 16, and 16 stays.
std::size_t Align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // toupper is undefined for negative values, so bytes above 0x7F must be widened as unsigned.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::toupper(x) != std::toupper(y)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ListHostAttributeNames(int fd) {
  std::vector<std::string> names;
  // The first call asks for the size, the second fetches the list. If the list has outgrown the
  // buffer in between, the second call fails and the result is empty, the same as for a file
  // without attributes.
  const ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return names;
  std::vector<char> list(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(fd, list.data(), list.size());
  if (got <= 0) return names;
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    names.emplace_back(list.data() + at);
    // The names lie end to end, each closed by a NUL; the extra one steps over it.
    at += names.back().size() + 1;
  }
  return names;
}

namespace {

// The names of the file's "user." attributes, without the prefix.
std::vector<std::string> ListEaNames(int fd) {
  std::vector<std::string> names;
  for (const std::string& name : ListHostAttributeNames(fd)) {
    // Passes over a bare "user." and whatever starts with "user.velta.", and leaves the rest
    // without its prefix.
    if (name.rfind(kUserPrefix, 0) == 0 && name.size() > sizeof kUserPrefix - 1 &&
        name.compare(sizeof kUserPrefix - 1, sizeof kPlatformPrefix - 1, kPlatformPrefix) != 0)
      names.push_back(name.substr(sizeof kUserPrefix - 1));
  }
  return names;
}

// An attribute's value; the name compares without regard to case, as the
// Windows file systems keep EA names. Missing: an empty value.
std::vector<std::uint8_t> ReadEa(int fd, const std::string& wanted, std::string* stored) {
  *stored = wanted;
  std::string name;
  // An exact match ends the search. The first match in another case is just remembered, as an
  // exact one may still follow.
  for (const auto& candidate : ListEaNames(fd)) {
    if (candidate == wanted) {
      name = candidate;
      break;
    }
    if (name.empty() && EqualsNoCase(candidate, wanted)) name = candidate;
  }
  if (name.empty()) return {};
  *stored = name;
  const std::string full = kUserPrefix + name;
  std::vector<std::uint8_t> value(kMaxEaValue);
  const ssize_t got = ::fgetxattr(fd, full.c_str(), value.data(), value.size());
  // A failed read leaves an empty value, the same as a missing attribute.
  value.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return value;
}

}  // namespace

NTSTATUS NtQueryEaFile(HANDLE handle, IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                       BOOLEAN return_single_entry, const void* ea_list, ULONG ea_list_length,
                       const ULONG* /*ea_index*/, BOOLEAN /*restart_scan*/) {
  // A null buffer is accepted with length 0; the first record then fails to fit and the answer is
  // STATUS_BUFFER_TOO_SMALL.
  if (!status || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  auto file = FileFromHandle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  const int fd = file->descriptor();

  // The names asked for, read from the caller's list with every length
  // checked against it.
  std::vector<std::string> names;
  if (ea_list) {
    const auto* list = static_cast<const std::uint8_t*>(ea_list);
    for (std::size_t at = 0;;) {
      // A list entry is a four-byte offset, a length byte and the name. The length is tested
      // against 5 first so that the subtraction cannot wrap, and an offset past the end is caught
      // here on the next round.
      if (ea_list_length < 5 || at > ea_list_length - 5) return STATUS_INVALID_PARAMETER;
      std::uint32_t next = 0;
      std::memcpy(&next, list + at, 4);
      const std::size_t name_length = list[at + 4];
      if (name_length == 0 || at + 5 + name_length > ea_list_length)
        return STATUS_INVALID_PARAMETER;
      names.emplace_back(reinterpret_cast<const char*>(list + at + 5), name_length);
      if (next == 0) break;
      at += next;
    }
  } else {
    names = ListEaNames(fd);
    // Reached when no names were given. A name asked for but absent gets a record with an empty
    // value instead.
    if (names.empty()) {
      status->Status = STATUS_NO_EAS_ON_FILE;
      status->Information = 0;
      return STATUS_NO_EAS_ON_FILE;
    }
  }

  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t used = 0, previous = 0;
  NTSTATUS result = STATUS_SUCCESS;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string stored;
    const auto value = ReadEa(fd, names[i], &stored);
    if (stored.size() > kMaxEaName) continue;
    const std::size_t at = Align4(used);
    // Eight bytes of header, the name, its NUL and the value. A two-letter name with a three-byte
    // value takes 14 bytes, so the next record starts at 16.
    const std::size_t entry = 8 + stored.size() + 1 + value.size();
    if (at + entry > length) {
      // When not even the first record fits nothing is returned; later on, the finished records
      // stay and the overflow says that more exist.
      result = i == 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
      break;
    }
    if (i > 0) {
      // The previous record is linked once the next is known to fit, so the last one keeps the
      // zero that ends the chain.
      const auto next = static_cast<std::uint32_t>(at - previous);
      std::memcpy(out + previous, &next, 4);
    }
    // Clears the offset and the flags byte at 4; the two lengths are filled in below.
    std::memset(out + at, 0, 8);
    out[at + 5] = static_cast<std::uint8_t>(stored.size());
    const auto value_length = static_cast<std::uint16_t>(value.size());
    std::memcpy(out + at + 6, &value_length, 2);
    std::memcpy(out + at + 8, stored.data(), stored.size());
    out[at + 8 + stored.size()] = 0;
    if (!value.empty()) std::memcpy(out + at + 9 + stored.size(), value.data(), value.size());
    previous = at;
    used = at + entry;
    if (return_single_entry) break;
  }
  status->Status = result;
  status->Information = result == STATUS_BUFFER_TOO_SMALL ? 0 : used;
  return result;
}

NTSTATUS NtSetEaFile(HANDLE handle, IO_STATUS_BLOCK* status, const void* buffer, ULONG length) {
  // Nine bytes are a header and a name's NUL. This also keeps length - 8 below from wrapping.
  if (!status || !buffer || length < 9) return STATUS_INVALID_PARAMETER;
  auto file = FileFromHandle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  // Attributes are changed through the other descriptor, so the handle's right to write is checked
  // here on the one used for I/O.
  if ((::fcntl(file->io_descriptor(), F_GETFL) & O_ACCMODE) == O_RDONLY) return STATUS_ACCESS_DENIED;
  const int fd = file->descriptor();

  // Every entry read and checked before the first is written.
  struct Entry {
    std::string name;
    // Points into the caller's buffer and is used within this call only.
    const std::uint8_t* value;
    std::size_t value_length;
  };
  std::vector<Entry> entries;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::size_t at = 0;;) {
    if (at > length - 8) return STATUS_INVALID_PARAMETER;
    std::uint32_t next = 0;
    std::uint16_t value_length = 0;
    std::memcpy(&next, in + at, 4);
    std::memcpy(&value_length, in + at + 6, 2);
    const std::size_t name_length = in[at + 5];
    // The order matters: the bounds test comes first, so the byte after the name is read only when
    // it lies inside the buffer.
    if (name_length == 0 || at + 9 + name_length + value_length > length ||
        in[at + 8 + name_length] != 0)
      return STATUS_INVALID_PARAMETER;
    std::string name(reinterpret_cast<const char*>(in + at + 8), name_length);
    // A NUL inside the name would cut it short once passed as a C string. The reserved prefix is
    // refused in any case, which keeps callers away from the platform's own attributes.
    if (name.find('\0') != std::string::npos ||
        EqualsNoCase(name.substr(0, sizeof kPlatformPrefix - 1), kPlatformPrefix))
      return STATUS_INVALID_PARAMETER;
    entries.push_back({std::move(name), in + at + 9 + name_length, value_length});
    if (next == 0) break;
    // Compared with what is left, not added to at, so a huge offset cannot overflow. Being
    // nonzero, it also moves the loop forward.
    if (next % 4 != 0 || next > length - at) return STATUS_INVALID_PARAMETER;
    at += next;
  }
  // Reads errno, so it must run straight after the failed call.
  const auto failed = [status] {
    status->Status =
        errno == EACCES || errno == EPERM ? STATUS_ACCESS_DENIED : STATUS_INVALID_PARAMETER;
    status->Information = 0;
    return status->Status;
  };
  for (const Entry& entry : entries) {
    // An attribute of the name in another case goes; the caller's case stays.
    std::string stored;
    // Called for the stored spelling; the value is dropped. With "Foo" on the file and "FOO"
    // given, "user.Foo" is removed before "user.FOO" is set. Without a match stored equals the
    // given name and nothing is removed.
    ReadEa(fd, entry.name, &stored);
    const std::string wanted = kUserPrefix + entry.name;
    if (stored != entry.name && ::fremovexattr(fd, (kUserPrefix + stored).c_str()) != 0 &&
        errno != ENODATA)
      return failed();
    // An empty value deletes the attribute, and deleting one that is not there counts as success.
    if (entry.value_length == 0) {
      if (::fremovexattr(fd, wanted.c_str()) != 0 && errno != ENODATA) return failed();
    } else if (::fsetxattr(fd, wanted.c_str(), entry.value, entry.value_length, 0) != 0) {
      return failed();
    }
  }
  status->Status = STATUS_SUCCESS;
  status->Information = 0;
  return STATUS_SUCCESS;
}

namespace {

// The name is held in UTF-16 with its colons and type, ready to be copied into a record.
struct Stream {
  std::u16string name;
  std::int64_t size;
  std::int64_t allocation;
};

// The named streams of a file: "user.velta.stream.NAME" holds the data of
// the stream "NAME".
std::vector<Stream> NamedStreams(int fd) {
  std::vector<Stream> streams;
  for (const std::string& name : ListHostAttributeNames(fd)) {
    if (name.rfind(kStreamPrefix, 0) != 0 || name.size() == sizeof kStreamPrefix - 1) continue;
    // A null buffer of size 0 asks for the value's length without reading it.
    const ssize_t bytes = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (bytes < 0) continue;
    // Names that are not valid UTF-8 have no UTF-16 form and are left out.
    const auto wide = TryUtf8ToWide(name.substr(sizeof kStreamPrefix - 1));
    if (!wide) continue;
    // The allocation is the size rounded up to eight: 5 bytes give 8.
    streams.push_back({u":" + ToUtf16(*wide) + u":$DATA", bytes, (bytes + 7) & ~ssize_t{7}});
  }
  return streams;
}

}  // namespace

NTSTATUS NtQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                                ULONG information_class) {
  if (!status || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  if (information_class != FileStreamInformation && information_class != FileInternalInformation)
    return STATUS_INVALID_INFO_CLASS;
  auto file = FileFromHandle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  if (information_class == FileInternalInformation) {
    // The file index: the same file reference the change journal gives.
    if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", file->descriptor());
    std::error_code ec;
    const auto host = std::filesystem::read_symlink(link, ec);
    // Zero stands for no reference, whether the link could not be read or the lookup found none.
    const std::uint64_t reference = ec ? 0 : FileReferenceOf(host);
    if (reference == 0) return STATUS_INVALID_HANDLE;
    std::memcpy(buffer, &reference, 8);
    status->Status = STATUS_SUCCESS;
    status->Information = 8;
    return STATUS_SUCCESS;
  }
  return QueryStreamInformation(file->descriptor(), status, buffer, length);
}

NTSTATUS QueryStreamInformation(int descriptor, IO_STATUS_BLOCK* status, void* buffer,
                                ULONG length) {
  if (!status || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return STATUS_INVALID_HANDLE;
  status->Information = 0;
  status->Status = STATUS_SUCCESS;
  std::vector<Stream> streams;
  // A folder has no unnamed data stream, only named ones.
  if (!S_ISDIR(st.st_mode))
    streams.push_back({u"::$DATA", st.st_size, static_cast<std::int64_t>(st.st_blocks) * 512});
  // Added after the unnamed stream, so a file's main data comes first in the chain.
  for (auto& named : NamedStreams(descriptor)) streams.push_back(std::move(named));

  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t used = 0, previous = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Records start on multiples of eight. "::$DATA" is 7 units or 14 bytes, which with the
    // 24-byte header makes 38, so the next record begins at 40.
    const std::size_t at = (used + 7) & ~std::size_t{7};
    const auto name_bytes = static_cast<std::uint32_t>(streams[i].name.size() * 2);
    if (at + 24 + name_bytes > length) {
      // The records that fit go back with the overflow.
      status->Status = STATUS_BUFFER_OVERFLOW;
      status->Information = used;
      return STATUS_BUFFER_OVERFLOW;
    }
    if (i > 0) {
      const auto next = static_cast<std::uint32_t>(at - previous);
      std::memcpy(out + previous, &next, 4);
    }
    // Zeroes the header, so the offset of the last record stays 0 and ends the chain.
    std::memset(out + at, 0, 24);
    std::memcpy(out + at + 4, &name_bytes, 4);
    std::memcpy(out + at + 8, &streams[i].size, 8);
    std::memcpy(out + at + 16, &streams[i].allocation, 8);
    std::memcpy(out + at + 24, streams[i].name.data(), name_bytes);
    previous = at;
    used = at + 24 + name_bytes;
  }
  // Ends with the last name, without padding; a folder without named streams succeeds with 0.
  status->Information = used;
  return STATUS_SUCCESS;
}

}  // namespace platform::fs
