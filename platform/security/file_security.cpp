/*
 * Reads and writes the security descriptor of a file, kept as an extended attribute on the host
 * file. Both read paths, by handle and by name, go through Describe, which takes the stored bytes
 * or else builds a descriptor from the stat result, and then Answer, which packs the requested
 * parts into one block. A write reads the current descriptor, has CheckSecurityChange judge the
 * difference, stores the merged result and then lets ApplyToHost carry owner and mode to the host
 * file. GetFileSecurityW and SetNamedSecurityInfoW are thin layers over these two routes.
 */
#include "platform/security/file_security.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"
#include "platform/security/dacl_mode.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::security {

namespace {

// A descriptor attribute larger than this is damaged: 64 KiB is the most one
// host attribute holds.
constexpr std::size_t kMaxDescriptor = 64 * 1024;

// The stored descriptor. A DACL we cannot read (entries other than allow and
// deny) does not stop the owner and group from being read when the DACL is
// not asked for.
DWORD ParseStored(std::vector<BYTE> bytes, DWORD information, SecurityDescriptor* out) {
  DWORD rc = FromSelfRelative(bytes.data(), bytes.size(), out);
  // The second attempt needs a failed parse, a request without the DACL, and at least the four
  // bytes that hold the control word.
  if (rc == ERROR_SUCCESS || (information & DACL_SECURITY_INFORMATION) || bytes.size() < 4)
    return rc == ERROR_SUCCESS ? rc : ERROR_INVALID_SECURITY_DESCR;
  // The little-endian control word starts at byte 2 and SE_DACL_PRESENT is 0x0004, so clearing it
  // in the low byte declares the DACL absent. The bytes were passed by value, so the stored
  // attribute is not touched.
  bytes[2] &= static_cast<BYTE>(~SE_DACL_PRESENT);
  return FromSelfRelative(bytes.data(), bytes.size(), out) == ERROR_SUCCESS
             ? ERROR_SUCCESS
             : ERROR_INVALID_SECURITY_DESCR;
}

// Reads the attribute through `get` (fgetxattr or getxattr); nullopt when the
// file has none.
template <class Get>
std::optional<std::vector<BYTE>> StoredBytes(Get get, DWORD* error) {
  // The buffer is sized for the largest accepted attribute, so one call fetches it without asking
  // for the size first.
  std::vector<BYTE> bytes(kMaxDescriptor);
  const ssize_t n = get(bytes.data(), bytes.size());
  if (n < 0) {
    // A missing attribute and a file system without attributes both leave *error as the caller set
    // it. The caller must therefore start it at ERROR_SUCCESS to tell "none stored" from a failed
    // read.
    if (errno != ENODATA && errno != ENOTSUP) *error = Win32FromErrno(errno);
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// Copies the requested parts into a fresh descriptor, so parts that were not asked for never reach
// the caller's block. The out pointers are interior addresses and become invalid once the block is
// freed.
DWORD Answer(const SecurityDescriptor& full, DWORD information, void** owner, void** group,
             void** dacl, void** descriptor) {
  SecurityDescriptor parts;
  if (information & OWNER_SECURITY_INFORMATION) parts.owner = full.owner;
  if (information & GROUP_SECURITY_INFORMATION) parts.group = full.group;
  if (information & DACL_SECURITY_INFORMATION) parts.dacl = full.dacl;
  const std::vector<BYTE> bytes = ToSelfRelative(parts);
  auto* block = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, bytes.size()));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, bytes.data(), bytes.size());
  // A self-relative header holds 32-bit offsets from its own start: owner at 4, group at 8, DACL
  // at 16. Offset zero means the part is absent and yields a null pointer.
  auto at = [&](std::size_t offset_field) -> void* {
    DWORD offset;
    std::memcpy(&offset, block + offset_field, sizeof(offset));
    return offset == 0 ? nullptr : block + offset;
  };
  if (owner) *owner = at(4);
  if (group) *group = at(8);
  if (dacl) *dacl = at(16);
  *descriptor = block;
  return ERROR_SUCCESS;
}

// The parts are handed out of the one block the caller frees through the
// descriptor pointer, so that pointer is required, as on Windows.
DWORD CheckRequest(SE_OBJECT_TYPE type, DWORD information, void** sacl, void** descriptor) {
  if (type != SE_FILE_OBJECT || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  // Either sign of interest in the SACL is refused, the information bit or a pointer to receive
  // it.
  if ((information & SACL_SECURITY_INFORMATION) || sacl != nullptr) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

// A stored descriptor wins over the host's owner and mode, which serve only when none is stored. A
// read error is returned rather than hidden behind the host's values.
template <class Get>
DWORD Describe(const struct stat& st, Get get, DWORD information, SecurityDescriptor* out) {
  DWORD error = ERROR_SUCCESS;
  auto stored = StoredBytes(get, &error);
  if (error != ERROR_SUCCESS) return error;
  if (stored) return ParseStored(std::move(*stored), information, out);
  *out = HostFileDescriptor(st.st_uid, st.st_gid, st.st_mode);
  return ERROR_SUCCESS;
}

// The host file follows the parts it can hold: an owner that stands for a
// host account becomes its owner, a DACL its permission bits for the owner,
// the group and everyone else. A null DACL leaves the bits alone.
DWORD ApplyToHost(const std::filesystem::path& host, const struct stat& st,
                  const SecurityDescriptor& merged, DWORD information) {
  if (information & OWNER_SECURITY_INFORMATION) {
    const auto uid = merged.owner ? UidFromSid(*merged.owner) : std::nullopt;
    // A SID with no host account lives on in the attribute alone. The chown is skipped when the
    // owner already matches, and a gid of -1 leaves the group as it is.
    if (uid && *uid != st.st_uid && ::chown(host.c_str(), *uid, static_cast<gid_t>(-1)) != 0)
      return Win32FromErrno(errno);
  }
  if ((information & DACL_SECURITY_INFORMATION) && merged.dacl) {
    // The mode is worked out against the merged owner and group, so entries naming a newly set
    // owner count for the owner bits.
    const mode_t mode = DaclHostMode(*merged.dacl, merged.owner, merged.group);
    if (::chmod(host.c_str(), mode) != 0) return Win32FromErrno(errno);
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Mode 0640 gives LocalSystem 0x1F01FF, the owner 0x120089 | 0x120116 = 0x12019F and the group
// 0x120089.
SecurityDescriptor HostFileDescriptor(uid_t uid, gid_t gid, mode_t mode) {
  constexpr DWORD kAll = 0x1F01FF;
  constexpr DWORD kRead = 0x120089;
  constexpr DWORD kWrite = 0x120116;
  constexpr DWORD kExecute = 0x1200A0;
  auto rights = [](unsigned bits) {
    DWORD mask = 0;
    if (bits & 4) mask |= kRead;
    if (bits & 2) mask |= kWrite;
    if (bits & 1) mask |= kExecute;
    return mask;
  };
  SecurityDescriptor descriptor;
  descriptor.owner = SidFromUid(uid);
  descriptor.group = SidFromGid(gid);
  std::vector<Ace> dacl;
  dacl.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, kAll, LocalSystemSid()});
  const std::pair<unsigned, Sid> entries[] = {{(mode >> 6) & 7, *descriptor.owner},
                                              {(mode >> 3) & 7, *descriptor.group},
                                              {mode & 7, EveryoneSid()}};
  for (const auto& [bits, sid] : entries) {
    // A digit of zero adds no entry instead of a deny, so for 0640 Everyone is not listed.
    if (DWORD mask = rights(bits)) dacl.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid});
  }
  descriptor.dacl = std::move(dacl);
  return descriptor;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, DWORD information, void** owner,
                      void** group, void** dacl, void** sacl, void** descriptor) {
  if (DWORD rc = CheckRequest(type, information, sacl, descriptor); rc != ERROR_SUCCESS) return rc;
  auto file = fs::FileFromHandle(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  const int fd = file->descriptor();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Win32FromErrno(errno);
  SecurityDescriptor full;
  DWORD rc = Describe(
      st,
      [&](BYTE* data, std::size_t size) { return ::fgetxattr(fd, kSecurityAttribute, data, size); },
      information, &full);
  if (rc != ERROR_SUCCESS) return rc;
  return Answer(full, information, owner, group, dacl, descriptor);
}

DWORD GetNamedSecurityInfoW(const wchar_t* name, SE_OBJECT_TYPE type, DWORD information,
                            void** owner, void** group, void** dacl, void** sacl,
                            void** descriptor) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD rc = CheckRequest(type, information, sacl, descriptor); rc != ERROR_SUCCESS) return rc;
  DWORD path_error = ERROR_SUCCESS;
  auto host = fs::TryToHostPath(name, &path_error);
  // The translator may fail without giving a reason, and path_error is then still ERROR_SUCCESS,
  // which must not be returned as the result.
  if (!host) return path_error != ERROR_SUCCESS ? path_error : ERROR_PATH_NOT_FOUND;
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) {
    // ENOENT does not say which component is missing. If the parent folder can be reached the file
    // itself is absent, otherwise the path is.
    if (errno != ENOENT) return Win32FromErrno(errno);
    struct stat parent {};
    return ::stat(host->parent_path().c_str(), &parent) == 0 ? ERROR_FILE_NOT_FOUND
                                                             : ERROR_PATH_NOT_FOUND;
  }
  SecurityDescriptor full;
  DWORD rc = Describe(
      st,
      [&](BYTE* data, std::size_t size) {
        return ::getxattr(host->c_str(), kSecurityAttribute, data, size);
      },
      information, &full);
  if (rc != ERROR_SUCCESS) return rc;
  return Answer(full, information, owner, group, dacl, descriptor);
}

namespace {

BOOL FailCall(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace

// Only real differences need rights: writing back the same owner and DACL passes before any token
// is opened.
DWORD CheckSecurityChange(const SecurityDescriptor& current, const SecurityDescriptor& wanted,
                          DWORD information) {
  const bool new_owner =
      (information & OWNER_SECURITY_INFORMATION) && wanted.owner && wanted.owner != current.owner;
  // The comparison covers the optional as well, so going from a list to a null DACL, or back,
  // counts as a change.
  const bool new_dacl = (information & DACL_SECURITY_INFORMATION) && wanted.dacl != current.dacl;
  if (!new_owner && !new_dacl) return ERROR_SUCCESS;
  // The privilege settles both questions at once, so neither the owner nor the DACL test below
  // runs.
  if (CallerHasPrivilegeEnabled(L"SeRestorePrivilege")) return ERROR_SUCCESS;
  Token token;
  if (OpenCallerToken(TOKEN_QUERY, &token) != ERROR_SUCCESS)
    return new_owner ? ERROR_INVALID_OWNER : ERROR_ACCESS_DENIED;
  // Without the privilege a caller can name just its own user SID as the new owner.
  if (new_owner) {
    Sid user;
    if (GetTokenUser(token, &user) != ERROR_SUCCESS || user != *wanted.owner)
      return ERROR_INVALID_OWNER;
  }
  if (new_dacl) {
    // These are the same four masks HostFileDescriptor grants, so generic rights in an entry map
    // to the file rights used there.
    constexpr GenericMapping kFileMapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
    DWORD granted = 0;
    // WRITE_DAC is tested against the current descriptor, so a new DACL cannot justify its own
    // installation. When the owner changes too, both tests must pass.
    if (AccessCheck(current, token, WRITE_DAC, kFileMapping, &granted) != ERROR_SUCCESS)
      return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

BOOL GetFileSecurityW(const wchar_t* path, DWORD information, void* descriptor, DWORD length,
                      DWORD* needed) {
  if (needed == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  void* block = nullptr;
  if (DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, information, nullptr, nullptr, nullptr,
                                       nullptr, &block);
      rc != ERROR_SUCCESS)
    return FailCall(rc);
  // The size is reported before the buffer is tested, so a caller can ask with no buffer, allocate
  // *needed bytes and call again.
  const DWORD size = SelfRelativeLength(block);
  *needed = size;
  if (descriptor == nullptr || length < size) {
    LocalFree(block);
    return FailCall(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(descriptor, block, size);
  LocalFree(block);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL SetFileSecurityW(const wchar_t* path, DWORD information, const void* descriptor) {
  if (path == nullptr || descriptor == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  if (information & SACL_SECURITY_INFORMATION) return FailCall(ERROR_NOT_SUPPORTED);
  SecurityDescriptor wanted;
  // The caller passes no length, so it is taken from the descriptor's own contents, with zero
  // meaning it is unusable.
  const DWORD length = SelfRelativeLength(descriptor);
  if (length == 0 ||
      FromSelfRelative(static_cast<const BYTE*>(descriptor), length, &wanted) != ERROR_SUCCESS)
    return FailCall(ERROR_INVALID_SECURITY_DESCR);
  DWORD path_error = ERROR_SUCCESS;
  auto host = fs::TryToHostPath(path, &path_error);
  if (!host) return FailCall(path_error != ERROR_SUCCESS ? path_error : ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return FailCall(Win32FromErrno(errno));
  SecurityDescriptor current;
  // All three parts are read whatever is being changed, because the attribute is rewritten whole.
  // Asking for the DACL also makes an unreadable stored one fail here instead of being dropped by
  // the rewrite.
  if (DWORD rc = Describe(
          st,
          [&](BYTE* data, std::size_t size) {
            return ::getxattr(host->c_str(), kSecurityAttribute, data, size);
          },
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &current);
      rc != ERROR_SUCCESS)
    return FailCall(rc);
  if (DWORD rc = CheckSecurityChange(current, wanted, information); rc != ERROR_SUCCESS)
    return FailCall(rc);
  // Parts without an information bit keep their current value. A DACL-only change on a file with
  // no attribute thus also stores the owner and group derived from the host.
  SecurityDescriptor merged = current;
  if (information & OWNER_SECURITY_INFORMATION) merged.owner = wanted.owner;
  if (information & GROUP_SECURITY_INFORMATION) merged.group = wanted.group;
  if (information & DACL_SECURITY_INFORMATION) merged.dacl = wanted.dacl;
  const auto bytes = ToSelfRelative(merged);
  if (::setxattr(host->c_str(), kSecurityAttribute, bytes.data(), bytes.size(), 0) != 0)
    return FailCall(Win32FromErrno(errno));
  if (DWORD rc = ApplyToHost(*host, st, merged, information); rc != ERROR_SUCCESS)
    return FailCall(rc);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

DWORD SetNamedSecurityInfoW(const wchar_t* name, SE_OBJECT_TYPE type, DWORD information,
                            const Sid* owner, const Sid* group, const std::vector<Ace>* dacl) {
  if (name == nullptr || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  // The protection bits are dropped before the checks: 0x80000000 with the DACL bit 4 continues as
  // 4, while 0x80000000 alone becomes 0 and is rejected.
  information &= ~(PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION |
                   PROTECTED_SACL_SECURITY_INFORMATION | UNPROTECTED_SACL_SECURITY_INFORMATION);
  if (information == 0) return ERROR_INVALID_PARAMETER;
  if (information &
      ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
    return ERROR_NOT_SUPPORTED;
  SecurityDescriptor parts;
  if (information & OWNER_SECURITY_INFORMATION) {
    if (owner == nullptr || !IsValidSid(*owner)) return ERROR_INVALID_PARAMETER;
    parts.owner = *owner;
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    if (group == nullptr || !IsValidSid(*group)) return ERROR_INVALID_PARAMETER;
    parts.group = *group;
  }
  // With a null dacl the part stays empty while the information bit is still passed on, and that
  // pair is what makes SetFileSecurityW store a null DACL.
  if ((information & DACL_SECURITY_INFORMATION) && dacl != nullptr) parts.dacl = *dacl;
  const auto bytes = ToSelfRelative(parts);
  // SetFileSecurityW reports failure through the last error, which is read at once, before another
  // call can replace it.
  if (!SetFileSecurityW(name, information, bytes.data())) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace platform::security
