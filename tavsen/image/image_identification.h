#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/hash/hash_provider.h"

// The image file behind a mapped image: the filter instance and instance
// context of its volume, its normalized name, its file facts and streams, and
// its MD5 and SHA-256. The digests are cached in the image's stream context
// with the file's USN at hashing time, and used while that USN still holds.
namespace tavsen {

// ProcessFlags bits set here (and by the hashing step).
inline constexpr ULONG64 kImageHashedUncached = 0x1000;
inline constexpr ULONG64 kImageHashedStale = 0x4000;
inline constexpr ULONG64 kImageHashFromCache = 0x8000;
inline constexpr ULONG64 kImageHashStored = 0x10000;
inline constexpr ULONG64 kImageStreamContexts = 0x40000;
inline constexpr ULONG64 kImageNameWithoutStream = 0x80000;
inline constexpr ULONG64 kImageNameWithStream = 0x100000;
inline constexpr ULONG64 kImageZoneIdentifier = 0x8000000;

// Ownership bits of the identification.
inline constexpr ULONG kImageHashNeededUncached = 0x4;
inline constexpr ULONG kImageHashNeededStale = 0x8;
inline constexpr ULONG kImageCachedHashFound = 0x20;
inline constexpr ULONG kImageSkippedByFileControl = 0x100;

// Failure points of the identification.
inline constexpr ULONG kFailurePointInstance = 16;
inline constexpr ULONG kFailurePointFileName = 17;
inline constexpr ULONG kFailurePointBasicInformation = 34;
inline constexpr ULONG kFailurePointStandardInformation = 35;
inline constexpr ULONG kFailurePointUsn = 38;
inline constexpr ULONG kFailurePointUsnCloseRecord = 40;
inline constexpr ULONG kFailurePointInstanceContext = 56;
inline constexpr ULONG kFailurePointNameParse = 65;
inline constexpr ULONG kFailurePointStreamInformation = 68;

// What identification takes and fills. The caller sets the inputs; what the
// identification took is given back by TavsenReleaseImageIdentity.
struct TavsenImageIdentity {
  // In.
  platform::kernel::PFLT_FILTER filter;
  platform::kernel::PFILE_OBJECT fileObject;  // the caller's reference
  TavsenAlgorithmRecord* md5Algorithm;
  TavsenAlgorithmRecord* sha256Algorithm;
  bool imageLoad;  // an image load, not a process start
  // Image loads: the file-control flags the loading road found for the file
  // and the revision they were stamped with, and the current revision (the
  // revisions are system times, 64 bits wide).
  ULONG fileControlFlags;
  ULONG64 fileControlRevision;
  ULONG64 currentFileControlRevision;
  // Out: what identification holds.
  platform::kernel::PFLT_INSTANCE instance;  // referenced
  TavsenInstanceContext* instanceContext;    // referenced
  TavsenStreamContext* streamContext;        // referenced, or null
  platform::kernel::PFLT_FILE_NAME_INFORMATION nameInformation;
  UNICODE_STRING imageName;  // the normalized name, inside nameInformation
  void* streams;             // FILE_STREAM_INFORMATION, "SMA9"
  ULONG streamsLength;
  // Out: the file's facts.
  ULONG64 CreationTime;
  ULONG64 LastWriteTime;
  ULONG64 ChangeTime;
  ULONG FileAttributes;
  ULONG64 FileSize;
  ULONG NumberOfLinks;
  ULONG64 Usn;
  ULONG NumberOfStreams;
  // Out: the digests, the cached record and how they were had.
  TavsenCachedHash cached;
  UCHAR md5[16];
  UCHAR sha256[32];
  bool hashesValid;
  ULONG ownership;
  ULONG64 processFlags;
  ULONG failurePoint;
  NTSTATUS cacheReadStatus;
  NTSTATUS cacheWriteStatus;
  bool md5Failed;
  bool sha256Failed;
  LONGLONG reopenTime;  // performance-counter ticks
  LONGLONG hashTime;
};

NTSTATUS TavsenIdentifyProcessImage(TavsenImageIdentity* image);
NTSTATUS TavsenReadCachedImageHash(TavsenImageIdentity* image);
NTSTATUS TavsenStoreCachedImageHash(TavsenImageIdentity* image);
NTSTATUS TavsenQueryImageFileInformation(platform::kernel::PFLT_INSTANCE instance,
                                         TavsenInstanceContext* instanceContext,
                                         platform::kernel::PFILE_OBJECT fileObject,
                                         TavsenImageIdentity* image);
void TavsenReleaseImageIdentity(TavsenImageIdentity* image);

}  // namespace tavsen
