#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/process.h"
#include "tavsen/hash/hash_provider.h"

// The load-image notify routine: every image the system maps. The main
// executable of a process has its token compared with the one recorded at
// the process's creation (event 1008 when it changed); every other image is
// identified, hashed and reported with event 1002. It never asks the service
// for a verdict and never refuses a load.
namespace tavsen {

// ImageFlags of event 1002 (identification adds its ProcessFlags bits).
inline constexpr ULONG64 kImageFlagSystemMode = 0x1;
inline constexpr ULONG64 kImageFlagMappedToAll = 0x4;
inline constexpr ULONG64 kImageFlagMachineMismatch = 0x8;
inline constexpr ULONG64 kImageFlagPartialMap = 0x10;
inline constexpr ULONG64 kImageFlagApcsDisabled = 0x20;

// The record flags of an image load.
inline constexpr ULONG kLoadHoldsTarget = 0x1;
inline constexpr ULONG kLoadHardErrorsChanged = 0x2;
inline constexpr ULONG kLoadSkipped = 0x4;
inline constexpr ULONG kLoadAllocated = 0x8;
inline constexpr ULONG kLoadAttached = 0x10;
inline constexpr ULONG kLoadThreadTerminating = 0x20;
inline constexpr ULONG kLoadHeaderBeyondMap = 0x40;
inline constexpr ULONG kLoadNoVersion = 0x80;
inline constexpr ULONG kLoadExcluded = 0x100;

// The token's change was reported: ProcessFlags of the entry.
inline constexpr ULONG64 kProcessTokenChanged = 0x200000;

inline constexpr ULONG kTagDriverImageName = platform::kernel::PoolTag("ZZZZ");

// The system's IMAGE_INFO_EX as the routine builds it for itself: the image
// information with ExtendedInfoPresent (0x400) set, and the image file.
inline constexpr ULONG kImageExtendedInfoPresent = 0x400;
struct TavsenExtendedImageInfo {
  SIZE_T Size;
  platform::kernel::IMAGE_INFO ImageInfo;
  platform::kernel::PFILE_OBJECT FileObject;
};
static_assert(sizeof(TavsenExtendedImageInfo) == 56);

// What the road needs from the driver's start: its filter, the two hash
// algorithms it keeps open, and where the current file-control revision is
// kept (read without a lock; null: the driver's own FcfRevision state).
struct TavsenLoadImageRoadConfig {
  platform::kernel::PFLT_FILTER filter;
  TavsenAlgorithmRecord* md5;
  TavsenAlgorithmRecord* sha256;
  const volatile ULONG64* fileControlRevision;
};

// Driver start, after the process road and the work queues exist and after
// the create-thread notify routine is registered:
//   TavsenInitLoadImageRoad(config);
//   PsSetLoadImageNotifyRoutine(TavsenLoadImageNotify);
// Unload removes the routine first, then calls TavsenTeardownLoadImageRoad.
NTSTATUS TavsenInitLoadImageRoad(const TavsenLoadImageRoadConfig& config);
void TavsenTeardownLoadImageRoad();

void TavsenLoadImageNotify(PUNICODE_STRING fullImageName, HANDLE processId,
                           platform::kernel::IMAGE_INFO* imageInfo);
void TavsenProcessImageLoad(PCUNICODE_STRING name, HANDLE processId, TavsenExtendedImageInfo* info);
// The main image's check: event 1008 when the process's primary token is no
// longer the one recorded at its creation.
NTSTATUS TavsenCheckProcessTokenChange(platform::kernel::PEPROCESS process, PCUNICODE_STRING name);

// Counters of the road, for support and tests.
struct TavsenLoadImageStatistics {
  ULONG tokenChecksSkipped;  // processes whose token is not checked
  ULONG tokenChanges;        // events 1008 written
  ULONG imagesSkipped;       // caller not tracked yet or excluded
  ULONG imagesFailed;        // image-load failure events
};
TavsenLoadImageStatistics TavsenLoadImageStatisticsRead();

}  // namespace tavsen
