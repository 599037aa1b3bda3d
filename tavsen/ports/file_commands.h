#pragma once

#include "tavsen/runtime/runtime.h"

// File access for the service that does not depend on a file's own sharing
// state: a range of a file's data read below the filters (35), its size,
// times and attributes (36), and a file opened by name into the caller's own
// handle table (38). Files on volumes the driver does not serve (network file
// systems) are refused.
namespace tavsen {

inline constexpr ULONG kTagCallerFileName = PoolTag("SMA7");
inline constexpr ULONG kFileInformationReplySize = 48;

NTSTATUS TavsenCmdReadFileData(const void* payload, ULONG payloadLength, void* output,
                               ULONG outputLength, ULONG* returned);  // 35
NTSTATUS TavsenCmdQueryFileInformation(const void* payload, ULONG payloadLength, void* output,
                                       ULONG outputLength, ULONG* returned);  // 36
NTSTATUS TavsenCmdCreateFileForCaller(const void* payload, ULONG payloadLength, void* output,
                                      ULONG outputLength, ULONG* returned);  // 38

// Uses and failures of command 35's reads, kept for a debugger or a test.
struct TavsenFileDataReadStatistics {
  ULONG uses;
  ULONG failures;
};
TavsenFileDataReadStatistics TavsenFileDataReadStatisticsRead();

}  // namespace tavsen
