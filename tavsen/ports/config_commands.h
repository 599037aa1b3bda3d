#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/runtime/runtime.h"

// What the service reads about the driver build it talks to, the run-time
// configuration flags it may change, and the file-control-flags revision the
// driver keeps in its Parameters key ("FcfRevision"); the per-file control
// flag commands of this build only check their input and the handle.
namespace tavsen {

// ---- Driver information (command 1) ----
struct TavsenDriverInformation {
  ULONG64 fileVersion;     // major 48-63, minor 32-47, build 16-31, revision 0-15
  LONGLONG imageTimeStamp; // system time of the image's link time stamp
  ULONG imageChecksum;
  ULONG driverStateFlags;
};
static_assert(sizeof(TavsenDriverInformation) == 24);

// Recorded once at start from the driver's own image: the NT headers' link
// time stamp (seconds since 1970) and checksum, and its file version.
void TavsenSetDriverInformation(ULONG64 fileVersion, ULONG linkTimeStamp, ULONG checksum);
// The driver's state flags, the word command 1 reports.
volatile ULONG* TavsenDriverStateFlags();

// Only the low fifteen configuration bits may be changed by command.
inline constexpr ULONG64 kCommandConfigFlagsMask = 0x7FFF;

NTSTATUS TavsenCmdQuerySensorInformation(void* output, ULONG outputLength, ULONG* returned);  // 1
NTSTATUS TavsenCmdSetConfigFlags(const void* payload, ULONG payloadLength, void* output,
                                 ULONG outputLength, ULONG* returned);  // 27
NTSTATUS TavsenCmdQueryConfigFlags(void* output, ULONG outputLength, ULONG* returned);  // 28

// ---- File handles of the caller ----
// A caller's file handle resolved to its file object, the driver's instance
// of its volume and that instance's context; release with
// TavsenReleaseFileReference (whichever are set).
struct TavsenFileReference {
  platform::kernel::PFILE_OBJECT fileObject;
  platform::kernel::PFLT_INSTANCE instance;
  TavsenInstanceContext* instanceContext;
};
NTSTATUS TavsenResolveFileHandle(HANDLE handle, TavsenFileReference* reference);
void TavsenReleaseFileReference(TavsenFileReference* reference);
// The handle of a payload: a u64 at `offset64` from a 64-bit caller, a u32
// at `offset32` (widened with its sign, as the kernel takes it) from a
// 32-bit one; `size64`/`size32` bytes are copied into `input`.
NTSTATUS TavsenCopyHandlePayload(const void* payload, ULONG payloadLength, uint8_t* input,
                                 ULONG size64, ULONG size32, ULONG offset64, ULONG offset32,
                                 HANDLE* handle, bool* is32bit);

// ---- File-control flags ----
inline constexpr ULONG kTagParametersPath = PoolTag("SMH2");

NTSTATUS TavsenCmdSetFileControlFlags(const void* payload, ULONG payloadLength, void* output,
                                      ULONG outputLength, ULONG* returned);  // 29
NTSTATUS TavsenCmdQueryFileControlFlags(const void* payload, ULONG payloadLength, void* output,
                                        ULONG outputLength, ULONG* returned);  // 30
NTSTATUS TavsenCmdRemoveFileControlFlags(const void* payload, ULONG payloadLength, void* output,
                                         ULONG outputLength, ULONG* returned);  // 31
NTSTATUS TavsenCmdClearFileStreamFlag(const void* payload, ULONG payloadLength, void* output,
                                      ULONG outputLength, ULONG* returned);  // 32
NTSTATUS TavsenCmdUpdateFileControlFlagsRevision();                            // 42
NTSTATUS TavsenCmdQueryFileControlFlagsRevision(void* output, ULONG outputLength,
                                                ULONG* returned);  // 43

// Reads (or, when absent or 0, creates from the current time and stores)
// the revision; the key is created when missing.
NTSTATUS TavsenInitFileControlFlags(PCUNICODE_STRING parametersPath);
void TavsenTeardownFileControlFlags();
// The current revision (a plain 64-bit load), 0 before initialisation.
ULONG64 TavsenFileControlFlagsRevision();

}  // namespace tavsen
