#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/filter/contexts.h"

// Clean-up of the last handle of a file object: a file the open created or
// changed is reported by event 1009, a file opened for delete on close by
// event 1016. The facts of 1009 are collected here, each behind its
// ConfigFlags switch.
namespace tavsen {

struct TavsenProcessEntry;

inline constexpr ULONG kPageBufferSize = 4096;
inline constexpr ULONG kZoneIdentifierCaptureSize = 100;

// Record flags.
inline constexpr ULONG kCleanupHardErrorsChanged = 0x8;
inline constexpr ULONG kCleanupSkip = 0x800;

// ConfigFlags switches of the collection steps.
inline constexpr ULONG64 kConfigQueryFileInfoOnCleanup = 0x2;
inline constexpr ULONG64 kConfigQueryFileUsnOnCleanup = 0x4;
inline constexpr ULONG64 kConfigQueryFileSecurityOnCleanup = 0x8;
inline constexpr ULONG64 kConfigQueryStreamInfoOnCleanup = 0x10;
inline constexpr ULONG64 kConfigCheckFileHeaderOnCleanup = 0x20;
inline constexpr ULONG64 kConfigCaptureZoneIdentifier = 0x80;
inline constexpr ULONG kParameterProcessEmptyFiles = 0x4;

// The disposition flags a delete-on-close report carries.
inline constexpr ULONG kDeleteOnCloseDisposition = 0x9;
// ImageType when the header was not read.
inline constexpr ULONG kImageTypeNotRead = 1;

struct TavsenCleanupRecord {
  platform::kernel::PFLT_CALLBACK_DATA data;
  ULONG handleFlags;  // as they were before this clean-up took its marks
  ULONG streamFlags;
  ULONG recordFlags;
  ULONG failurePoint;
  platform::kernel::PEPROCESS requestor;
  HANDLE requestorId;
  TavsenInstanceContext* instanceContext;          // borrowed from the stream context
  TavsenProcessEntry* processEntry;                // taken over from the stream-handle context
  TavsenStreamHandleContext* streamHandleContext;  // referenced
  platform::kernel::PFLT_FILE_NAME_INFORMATION name;
  ULONG64 processUniqueId;
  ULONG fileFlags;
  ULONG64 configFlags;
  BOOLEAN previousHardErrorMode;
  platform::kernel::FILE_NETWORK_OPEN_INFORMATION info;
  ULONG64 usn;
  void* securityDescriptor;
  ULONG securityDescriptorLength;
  void* streamInformation;
  ULONG streamInformationLength;
  ULONG numberOfStreams;
  UCHAR* pageBuffer;
  ULONG headerBytes;
  ULONG zoneIdentifierBytes;
  ULONG imageType;
  ULONG fileModificationFlags;
};

platform::kernel::FLT_PREOP_CALLBACK_STATUS TavsenPreCleanup(
    platform::kernel::PFLT_CALLBACK_DATA data, platform::kernel::PCFLT_RELATED_OBJECTS objects,
    PVOID* completionContext);

NTSTATUS TavsenCheckFileHeader(platform::kernel::PFLT_CALLBACK_DATA data,
                               TavsenCleanupRecord* record);
NTSTATUS TavsenCaptureZoneIdentifier(platform::kernel::PFLT_CALLBACK_DATA data,
                                     TavsenCleanupRecord* record);
ULONG TavsenModificationFlagsFromHandle(ULONG handleFlags);
ULONG TavsenModificationFlagsFromStream(ULONG streamFlags);
void TavsenReleaseCleanupRecord(TavsenCleanupRecord* record);

}  // namespace tavsen
