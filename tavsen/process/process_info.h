#pragma once

#include "tavsen/process/process_table.h"

// Readers of what the kernel does not hand over directly: the strings of a
// process's parameters block, an environment variable, the system's process
// list, and a printable process name for diagnostic events.
namespace tavsen {

inline constexpr ULONG kTagProcessList = platform::kernel::PoolTag("SMAb");
inline constexpr ULONG kTagCommandLine = platform::kernel::PoolTag("SMAc");
inline constexpr ULONG kTagCurrentDirectory = platform::kernel::PoolTag("SMAd");
inline constexpr ULONG kTagImagePath = platform::kernel::PoolTag("SMAe");

// Each requested output is a new string block (freed with TavsenFreeStringBlock
// under its tag); a null output is not read. The path value stays null when
// the environment has no non-empty "Path".
NTSTATUS TavsenReadProcessParameters(PEPROCESS process, PUNICODE_STRING* commandLine,
                                     PUNICODE_STRING* currentDirectory, PUNICODE_STRING* imagePath,
                                     PUNICODE_STRING* pathValue);
// Looks `name` up in an environment block of the process the thread is
// attached to; `value` describes the value where it lies in that process.
NTSTATUS TavsenFindEnvironmentVariable(const void* environment, PCUNICODE_STRING name,
                                       UNICODE_STRING* value);

NTSTATUS TavsenQuerySystemProcesses(void** buffer, ULONG* length);
inline constexpr ULONG kWalkSkipIdle = 0x1;
inline constexpr ULONG kWalkSkipUnnamed = 0x2;
inline constexpr ULONG kWalkReturnCallbackStatus = 0x4;
using TavsenProcessWalkCallback =
    NTSTATUS (*)(const platform::kernel::SYSTEM_PROCESS_INFORMATION* entry, PVOID context);
NTSTATUS TavsenWalkSystemProcesses(TavsenProcessWalkCallback callback, ULONG options,
                                   PVOID context);

inline constexpr ULONG kDisplayEntryName = 0x1;
inline constexpr ULONG kDisplayFullName = 0x2;
inline constexpr ULONG kDisplayShortName = 0x4;
inline constexpr ULONG kDisplayOwnsEntry = 0x8;
struct TavsenProcessDisplayName {
  ULONG Kind;
  TavsenProcessEntry* Entry;
  PUNICODE_STRING FullName;  // pool copy, freed with ExFreePool
  UNICODE_STRING Name;       // what to show
};
void TavsenBuildProcessDisplayName(PEPROCESS process, TavsenProcessDisplayName* name);
void TavsenReleaseProcessDisplayName(TavsenProcessDisplayName* name);

}  // namespace tavsen
