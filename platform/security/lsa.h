// The user-mode LSA calls over the logon-session table (logon_session.h):
// blocks the caller walks and frees with LsaFreeReturnBuffer.
#pragma once

#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace platform::security {

struct LSA_UNICODE_STRING {
  USHORT Length;  // bytes, without a terminator
  USHORT MaximumLength;
  char16_t* Buffer;
};

struct SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  void* Sid;           // binary SID inside the block; null when the logon has none
  LONGLONG LogonTime;  // FILETIME ticks
};

inline constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = static_cast<NTSTATUS>(0xC000005Fu);

// The ids of every logon, in the order they started.
NTSTATUS LsaEnumerateLogonSessions(ULONG* count, LUID** list);
// STATUS_NO_SUCH_LOGON_SESSION for an unknown logon.
NTSTATUS LsaGetLogonSessionData(const LUID* logon_id, SECURITY_LOGON_SESSION_DATA** data);
// STATUS_INVALID_PARAMETER for a pointer these calls did not return.
NTSTATUS LsaFreeReturnBuffer(void* buffer);

}  // namespace platform::security
