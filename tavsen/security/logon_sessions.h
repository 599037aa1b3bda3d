#pragma once

#include "platform/kernel/token.h"
#include "tavsen/runtime/runtime.h"

// The logon type of each logon session, read once from the local security
// authority and then served from a table until the session ends.
namespace tavsen {

using platform::kernel::LUID;

NTSTATUS TavsenInitLogonSessions();
// STATUS_FLT_NOT_INITIALIZED before init, STATUS_FLT_DELETING_OBJECT during
// shutdown, STATUS_NOT_FOUND for a missing session.
NTSTATUS TavsenLookupLogonSession(const LUID& logonId, ULONG* logonType);
// An existing entry gives 0xC0000105 and stays as it was.
NTSTATUS TavsenInsertLogonSession(const LUID& logonId, ULONG logonType);
// The routine the kernel calls when a session ends.
NTSTATUS TavsenLogonSessionTerminated(platform::kernel::PLUID logonId);
void TavsenShutdownLogonSessions();
ULONG TavsenLogonSessionCount();
// How many times the security authority was asked (for tests and traces).
ULONG TavsenLogonSessionQueries();

// Summary flag: the logon type was not readable (access denied).
inline constexpr ULONG kSummaryLogonTypeDenied = 0x2;

// The logon type of a session: 0 for the system session, else the table,
// else the security authority (from the System process, through a worker
// when called elsewhere). On failure `location` names the step (32: no work
// item, 33: queueing).
NTSTATUS TavsenResolveLogonType(const LUID& logonId, ULONG* logonType, ULONG* summaryFlags,
                                ULONG* location);

}  // namespace tavsen
