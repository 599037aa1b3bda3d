#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/access.h"
#include "tavsen/runtime/runtime.h"

// Small file, volume and path routines shared by the file callbacks and the
// command handlers. The file queries go through the driver's own instance so
// that filters above it never see them.
namespace tavsen {

inline constexpr ULONG kTagSystemDirectoryName = PoolTag("SMHx");
inline constexpr ULONG kTagFileSecurity = PoolTag("SMA8");
inline constexpr ULONG kTagStreamInformation = PoolTag("SMA9");
inline constexpr ULONG kTagUsnRecord = PoolTag("SMAf");

// ---- Volumes and instances ----
NTSTATUS TavsenGetVolumeInstance(platform::kernel::PFLT_FILTER filter,
                                 platform::kernel::PFILE_OBJECT fileObject,
                                 platform::kernel::PFLT_INSTANCE* instance);
// The normalized name of "\SystemRoot\System32" (freed with
// TavsenFreeStringBuffer(name, kTagSystemDirectoryName)) and its volume's
// instance of the driver, referenced.
NTSTATUS TavsenGetSystemDirectoryInstance(platform::kernel::PFLT_FILTER filter,
                                          UNICODE_STRING* name,
                                          platform::kernel::PFLT_INSTANCE* instance);
NTSTATUS TavsenIsBootPartition(platform::kernel::PFLT_VOLUME volume, bool* boot);

// ---- File facts ----
// Build 9200 and later ask for the network-open class first.
NTSTATUS TavsenQueryNetworkOpenInformation(platform::kernel::PFLT_INSTANCE instance,
                                           platform::kernel::PFILE_OBJECT fileObject,
                                           platform::kernel::FILE_NETWORK_OPEN_INFORMATION* info);
// The metafile flag: the low 48 bits name one of the file system's own
// records (below 12, but not the volume file 3 nor the root 5).
NTSTATUS TavsenQueryFileId(platform::kernel::PCFLT_RELATED_OBJECTS objects, bool* metafile,
                           ULONG64* fileId);
// The buffer (kTagFileSecurity) is the caller's; a length of 0 gives none.
NTSTATUS TavsenQueryFileSecurity(platform::kernel::PFLT_INSTANCE instance,
                                 platform::kernel::PFILE_OBJECT fileObject,
                                 ULONG securityInformation, void** descriptor, ULONG* length);
// The buffer (kTagStreamInformation) is the caller's.
NTSTATUS TavsenQueryStreamInformation(platform::kernel::PFLT_INSTANCE instance,
                                      platform::kernel::PFILE_OBJECT fileObject, void** buffer,
                                      ULONG* length);
// Walks a FILE_STREAM_INFORMATION list of `length` bytes. Entries that would
// run past the buffer end the walk.
bool TavsenFindZoneIdentifierStream(const void* streams, ULONG length, LONGLONG* streamSize,
                                    ULONG* entryCount);
bool TavsenIsZoneIdentifierName(PCUNICODE_STRING name);

// ---- USN ----
// The record buffer (kTagUsnRecord) is the caller's.
NTSTATUS TavsenReadFileUsnRecord(platform::kernel::PFLT_INSTANCE instance,
                                 platform::kernel::PFILE_OBJECT fileObject, ULONG nameLength,
                                 void** record);
NTSTATUS TavsenQueryUsnJournal(platform::kernel::PFLT_FILTER filter,
                               platform::kernel::PFLT_INSTANCE instance, ULONG64* journalId,
                               LONGLONG* nextUsn, LONGLONG* firstUsn);
NTSTATUS TavsenWriteUsnCloseRecord(platform::kernel::PFLT_INSTANCE instance,
                                   platform::kernel::PFILE_OBJECT fileObject, LONGLONG* usn);

// ---- Names ----
inline constexpr ULONG kRemotePathOrdinary = static_cast<ULONG>(-1);
NTSTATUS TavsenClassifyRemotePath(PCUNICODE_STRING name, ULONG* kind);
bool TavsenIsSpecialRemotePath(PCUNICODE_STRING name);
struct TavsenRemotePathCounters {
  ULONG kinds[13];
  ULONG trimmed;
  ULONG invalid;
};
TavsenRemotePathCounters TavsenRemotePathCountersRead();
void TavsenResetRemotePathCounters();

bool TavsenIsUnderSystemVolumeInformation(const platform::kernel::FLT_FILE_NAME_INFORMATION* name,
                                          ULONG volumeDeviceType, ULONG fileSystemType);
bool TavsenIsExtendPath(const platform::kernel::FLT_FILE_NAME_INFORMATION* name);

struct TavsenNameListEntry {
  ULONG flags;  // 0x1: in use
  UNICODE_STRING name;
};
struct TavsenNameList {
  ULONG count;
  const TavsenNameListEntry* entries;
};
bool TavsenFindNameInList(const TavsenNameList* list, PCUNICODE_STRING prefix,
                          PCUNICODE_STRING name, ULONG* index);

// ---- Masks ----
struct TavsenFlagMapEntry {
  ULONG sourceMask;
  ULONG targetBit;
};
void TavsenMapFlagTable(ULONG setMask, ULONG clearMask, ULONG count,
                        const TavsenFlagMapEntry* table, ULONG* outSet, ULONG* outClear);
struct TavsenFlagCollectEntry {
  ULONG targetBit;
  ULONG sourceMask;
};
void TavsenCollectFlags(ULONG value, ULONG count, const TavsenFlagCollectEntry* table, ULONG* mask);
NTSTATUS TavsenValidateFlagMasks(ULONG set, ULONG clear, ULONG allowed);
NTSTATUS TavsenValidateFlagMasks64(ULONG64 set, ULONG64 clear, ULONG64 allowed);

// ---- Other ----
NTSTATUS TavsenSetWmiBlockSecurity(const GUID* provider,
                                   platform::kernel::SECURITY_DESCRIPTOR* descriptor);

}  // namespace tavsen
