#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/hash/hash_provider.h"

// One pass over a file feeding several digests. The pass reads the file in
// 64 KiB chunks from offset 0 through a reader the caller gives; the Filter
// Manager's read of an image file plugs in as that reader.
namespace tavsen {

inline constexpr ULONG kHashChunkSize = 0x10000;

struct TavsenHashContext {
  TavsenAlgorithmRecord* algorithm;
  TavsenHashHandle hash;
  uint8_t* output;
  ULONG capacity;
  uint8_t failed;
};

// Reads up to `length` bytes at `offset`; STATUS_END_OF_FILE when nothing is
// left. `bytesRead` is what was read.
using TavsenFileReader = NTSTATUS (*)(void* source, ULONG64 offset, void* buffer, ULONG length,
                                      ULONG* bytesRead);

void TavsenInitHashContext(TavsenHashContext* context, TavsenAlgorithmRecord* algorithm,
                           uint8_t* output, ULONG capacity);
NTSTATUS TavsenHashStream(TavsenHashContext* contexts, ULONG count, TavsenFileReader reader,
                          void* source);

// One pass over an open file through the Filter Manager's own reads (no
// filter callback runs for them). Without an instance the instance `filter`
// has on the file object's volume is looked up and released afterwards; a
// failed lookup touches no context and returns its status.
NTSTATUS TavsenHashFile(TavsenHashContext* contexts, ULONG count,
                        platform::kernel::PFLT_FILTER filter,
                        platform::kernel::PFLT_INSTANCE instance,
                        platform::kernel::PFILE_OBJECT fileObject);

// The part of a process start record the image hashing step reads and
// fills: the image's instance, file object and normalized name in, the
// digests, timings (performance-counter ticks), flags and failure point out.
struct TavsenImageHashRecord {
  platform::kernel::PFLT_INSTANCE instance;
  platform::kernel::PFILE_OBJECT imageFile;
  UNICODE_STRING imageName;
  ULONG processFlags;
  ULONG failurePoint;
  LONGLONG reopenTime;
  LONGLONG hashTime;
  uint8_t md5[16];
  uint8_t sha256[32];
};

inline constexpr ULONG kProcessFlagImageReopened = 0x800;
inline constexpr ULONG kProcessFlagImageReopenedAfterClose = 0x2000;
inline constexpr ULONG kFailurePointImageReopen = 47;
inline constexpr ULONG kFailurePointMd5 = 43;
inline constexpr ULONG kFailurePointSha256 = 44;
inline constexpr ULONG kFailurePointImageRead = 45;

// The process road's hashing step: MD5 and SHA-256 of the image in one pass.
// An image whose file object was already cleaned up is reopened by its name
// first; a pass that finds the file closed reopens once and hashes again.
// `algorithms` are the MD5 and SHA-256 records opened at driver start.
NTSTATUS TavsenHashProcessImage(TavsenImageHashRecord* record, platform::kernel::PFLT_FILTER filter,
                                TavsenAlgorithmRecord* md5, TavsenAlgorithmRecord* sha256);

}  // namespace tavsen
