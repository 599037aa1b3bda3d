// Security of files: GetSecurityInfo and GetNamedSecurityInfoW for file
// objects. A file's descriptor is the self-relative one kept in its extended
// attribute "user.velta.security" (SetFileSecurity writes it); a file without
// one has the descriptor its host owner, group and mode stand for.
#pragma once

#include <sys/types.h>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/security/security_descriptor.h"

namespace platform::security {

inline constexpr char kSecurityAttribute[] = "user.velta.security";

enum SE_OBJECT_TYPE : int {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
};

// The descriptor of a host file without one of its own: owner SidFromUid,
// group SidFromGid, and a DACL giving LocalSystem full access and the owner,
// the group and Everyone what their mode bits allow.
SecurityDescriptor HostFileDescriptor(uid_t uid, gid_t gid, mode_t mode);

// The parts the information bits name (OWNER, GROUP, DACL; a SACL is not
// kept: ERROR_NOT_SUPPORTED) in one self-relative block the caller frees with
// LocalFree (platform/base/global_memory.h); the owner, group and DACL
// pointers point into it. ERROR_INVALID_SECURITY_DESCR for a damaged
// attribute. Only SE_FILE_OBJECT is served (ERROR_INVALID_PARAMETER otherwise).
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, DWORD information, void** owner,
                      void** group, void** dacl, void** sacl, void** descriptor);
// The same for a Windows path; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
// when it does not exist.
DWORD GetNamedSecurityInfoW(const wchar_t* name, SE_OBJECT_TYPE type, DWORD information,
                            void** owner, void** group, void** dacl, void** sacl,
                            void** descriptor);

// Whether the calling thread may change a file's security from `current` to
// `wanted` in the parts the information bits name: another owner than the
// caller needs SeRestorePrivilege enabled in its token (the thread's, else
// the process's; ERROR_INVALID_OWNER), a new DACL WRITE_DAC on the file or
// that privilege (ERROR_ACCESS_DENIED).
DWORD CheckSecurityChange(const SecurityDescriptor& current, const SecurityDescriptor& wanted,
                          DWORD information);

// GetSecurityDescriptorLength: the end of the last part of a self-relative
// descriptor (0 for null or one that is not self-relative).
DWORD SelfRelativeLength(const void* descriptor);

// GetFileSecurityW: the named parts as one self-relative descriptor; with a
// buffer too small (or none) ERROR_INSUFFICIENT_BUFFER and *needed the size.
BOOL GetFileSecurityW(const wchar_t* path, DWORD information, void* descriptor, DWORD length,
                      DWORD* needed);
// SetFileSecurityW: replaces the named parts of the stored descriptor, after
// CheckSecurityChange. ERROR_INVALID_SECURITY_DESCR for a damaged one. The
// host file follows, so that other processes see the same: an owner that
// stands for a host account becomes the file's owner, and a DACL sets the
// permission bits it grants the owner, the group and Everyone (read, write,
// execute; the first entry naming a right decides it). A null DACL leaves
// the bits as they are.
BOOL SetFileSecurityW(const wchar_t* path, DWORD information, const void* descriptor);

}  // namespace platform::security
