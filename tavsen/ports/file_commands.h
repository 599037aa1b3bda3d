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

// Command 38's open record; the UTF-16 name (no terminator) follows it.
struct TavsenOpenRecord {
  ULONG unused;
  ACCESS_MASK desiredAccess;
  ULONG shareAccess;
  ULONG createOptions;
  ULONG openFlags;
  ULONG nameLength;  // bytes, 1-65534
};
static_assert(sizeof(TavsenOpenRecord) == 24);
inline constexpr ULONG kOpenCaseSensitive = 0x1;
inline constexpr ULONG kOpenCheckParameters = 0x20000000;
inline constexpr ULONG kOpenForceAccessCheck = 0x40000000;
inline constexpr ULONG kOpenIgnoreShareAccess = 0x80000000;
inline constexpr ULONG kOpenFlagsRefused = 0x1FFFFFFC;  // bit 1 is accepted and means nothing
inline constexpr ULONG kMaxCallerNameLength = 65534;

// The open of command 38: the handle goes to the calling process's table.
NTSTATUS TavsenOpenFileForCaller(const TavsenOpenRecord& record, PCUNICODE_STRING name,
                                 HANDLE* handle);

// Uses and failures of command 35's reads, kept for a debugger or a test.
struct TavsenFileDataReadStatistics {
  ULONG uses;
  ULONG failures;
};
TavsenFileDataReadStatistics TavsenFileDataReadStatisticsRead();

}  // namespace tavsen
