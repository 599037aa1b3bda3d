// Security of files: GetSecurityInfo and GetNamedSecurityInfoW for file
// objects. A file's descriptor is the self-relative one kept in its extended
// attribute "user.velta.security" (SetFileSecurity writes it); a file without
// one has the descriptor its host owner, group and mode stand for.
#pragma once

#include <sys/types.h>

#include <vector>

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

// SetNamedSecurityInfoW for a file or folder: the owner, group and DACL the
// information bits name, through SetFileSecurityW (so with its checks). A
// null dacl with DACL_SECURITY_INFORMATION is a null DACL (everyone has full
// access). The protection bits are accepted: inheritance from the parent is
// not modelled, so every DACL set here stands alone already. Only
// SE_FILE_OBJECT is served (ERROR_INVALID_PARAMETER otherwise, and for a
// missing or invalid SID that a bit names); the result is the Win32 error.
inline constexpr DWORD PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000u;
inline constexpr DWORD PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000u;
inline constexpr DWORD UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000u;
inline constexpr DWORD UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000u;
DWORD SetNamedSecurityInfoW(const wchar_t* name, SE_OBJECT_TYPE type, DWORD information,
                            const Sid* owner, const Sid* group, const std::vector<Ace>* dacl);

}  // namespace platform::security
