// The LSA logon-session table: who is logged on, how and since when. Shared by
// the simulated kernel and the user-mode LSA calls, and by every process of
// the host root (a file under <root>/security); tests add and end logons.
// Termination reaches the subscribers of the process that ended the logon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace platform::security {

inline constexpr ULONG kLogonTypeInteractive = 2;
inline constexpr ULONG kLogonTypeNetwork = 3;
inline constexpr ULONG kLogonTypeService = 5;
inline constexpr ULONG kLogonTypeRemoteInteractive = 10;
inline constexpr ULONG kLogonTypeCachedInteractive = 11;

struct LogonSession {
  LUID logonId;
  ULONG logonType = 0;
  std::wstring userName;
  std::wstring logonDomain;
  std::wstring authenticationPackage;
  Sid sid;
  ULONG session = 0;            // terminal session
  std::uint64_t logonTime = 0;  // FILETIME ticks
};

// The logons in the order they started. The table starts with SYSTEM (0x3E7),
// LOCAL SERVICE (0x3E5), NETWORK SERVICE (0x3E4) and the console user (type 2,
// session 1).
std::vector<LUID> EnumerateLogonSessions();
// STATUS_NO_SUCH_LOGON_SESSION (0xC000005F) for an unknown logon.
NTSTATUS GetLogonSessionData(const LUID& logonId, LogonSession* session);

// Called with the logon id after a logon session ends.
using LogonSessionTerminated = std::function<void(const LUID&)>;
int SubscribeLogonSessionTermination(LogonSessionTerminated callback);
void UnsubscribeLogonSessionTermination(int subscription);

namespace testing {
// Adds a logon; a zero id gets a fresh one. Returns the id.
LUID AddLogonSession(LogonSession session);
// Ends a logon and tells the subscribers; false when it is unknown.
bool EndLogonSession(const LUID& logonId);
// Back to the seeded table.
void ResetLogonSessions();
}  // namespace testing

}  // namespace platform::security
