#pragma once

#include "tavsen/process/process_table.h"

// Command handlers about processes. Each takes the dispatcher's arguments:
// the payload after the command header and its length, the output buffer and
// its length, and where to put the returned length.
namespace tavsen {

inline constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = Status(0xC00000E8u);
inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = Status(0x80000002u);
inline constexpr NTSTATUS STATUS_SUSPEND_COUNT_EXCEEDED = Status(0xC000004Au);
inline constexpr NTSTATUS STATUS_PROCESS_IS_PROTECTED = Status(0xC0000712u);
inline constexpr NTSTATUS STATUS_CANT_TERMINATE_SELF = Status(0xC00000DBu);
inline constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND = Status(0xC000007Au);
inline constexpr ULONG kTagMappedName = platform::kernel::PoolTag("SMHl");

// Copies exactly `required` bytes of the payload into `destination`.
NTSTATUS TavsenCopyCommandInput(const void* payload, ULONG payloadLength, void* destination,
                                ULONG required);
// The output must hold `required` bytes at the alignment; else the returned
// length names the size needed.
NTSTATUS TavsenCheckCommandOutputAligned(void* output, ULONG outputLength, ULONG required,
                                         ULONG alignment, ULONG* returnedLength);
NTSTATUS TavsenCheckCommandOutput(void* output, ULONG outputLength, ULONG required,
                                  ULONG* returnedLength);

// The driver's own trace of its enumerating commands: how many entries the
// last run of the process list (26: listed) or of unprotect-all (15: ended)
// handled and how long its walk took, kept for a debugger or a test to read.
struct TavsenCommandTrace {
  ULONG entries;
  ULONG elapsedMicroseconds;
};
inline constexpr ULONG kTraceProcessList = 26;
inline constexpr ULONG kTraceUnprotectAll = 15;
TavsenCommandTrace TavsenLastCommandTrace(ULONG command);
// Records a run that started at `start` (a performance-counter reading).
void TavsenTraceCommandRun(ULONG command, ULONG entries, LONGLONG start);

#define TAVSEN_COMMAND_ARGS \
  const void *payload, ULONG payloadLength, void *output, ULONG outputLength, ULONG *returnedLength

NTSTATUS TavsenCmdQueryProcessVirtualMemory(TAVSEN_COMMAND_ARGS);           // 4
NTSTATUS TavsenCmdReadProcessMemory(TAVSEN_COMMAND_ARGS);                   // 5
NTSTATUS TavsenCmdSetTrustedProcess(TAVSEN_COMMAND_ARGS);                   // 9
NTSTATUS TavsenCmdQueryProcessInformation(TAVSEN_COMMAND_ARGS);             // 23
NTSTATUS TavsenCmdSetProcessFlags(TAVSEN_COMMAND_ARGS);                     // 24
NTSTATUS TavsenCmdQueryProcessFlags(TAVSEN_COMMAND_ARGS);                   // 25
NTSTATUS TavsenCmdQueryProcessList(TAVSEN_COMMAND_ARGS);                    // 26
NTSTATUS TavsenCmdResetChildCounts(TAVSEN_COMMAND_ARGS);                    // 39
NTSTATUS TavsenCmdSuspendResumeProcess(TAVSEN_COMMAND_ARGS, bool suspend);  // 2, 3
NTSTATUS TavsenCmdQueryProcessBasicInformation(TAVSEN_COMMAND_ARGS);        // 6
NTSTATUS TavsenCmdTerminateProcess(TAVSEN_COMMAND_ARGS);                    // 21

// The protection register: stored and answered back, read by nothing else in
// the driver (no handle filtering here).
NTSTATUS TavsenCmdSetSelfDefenceFlags(TAVSEN_COMMAND_ARGS);          // 10
NTSTATUS TavsenCmdQuerySelfDefenceStatus(TAVSEN_COMMAND_ARGS);       // 11
NTSTATUS TavsenCmdProtectProcess(TAVSEN_COMMAND_ARGS);               // 12
NTSTATUS TavsenCmdUnprotectProcess(TAVSEN_COMMAND_ARGS);             // 13
NTSTATUS TavsenCmdQueryProcessProtection(TAVSEN_COMMAND_ARGS);       // 14
NTSTATUS TavsenCmdUnprotectAllProcesses(TAVSEN_COMMAND_ARGS);        // 15
NTSTATUS TavsenCmdEnumerateProtectedProcesses(TAVSEN_COMMAND_ARGS);  // 16
NTSTATUS TavsenCmdUpdateProcessProtection(TAVSEN_COMMAND_ARGS);      // 17
NTSTATUS TavsenCmdExchangeProcessProtection(TAVSEN_COMMAND_ARGS);    // 18

#undef TAVSEN_COMMAND_ARGS

}  // namespace tavsen
