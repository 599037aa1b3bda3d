#pragma once

#include "tavsen/runtime/runtime.h"

// The driver's own hash provider, shaped like the system's algorithm-provider
// interface: open an algorithm, create a hash object, hash, finish, destroy.
// MD5 and SHA-256 over the crypto library's primitives.
namespace tavsen {

using TavsenAlgHandle = void*;
using TavsenHashHandle = void*;

NTSTATUS TavsenOpenAlgorithmProvider(TavsenAlgHandle* handle, const char16_t* name,
                                     const char16_t* implementation, ULONG flags);
NTSTATUS TavsenCloseAlgorithmProvider(TavsenAlgHandle handle, ULONG flags);
NTSTATUS TavsenCreateHash(TavsenAlgHandle algorithm, TavsenHashHandle* hash, void* object,
                          ULONG objectSize, const void* secret, ULONG secretSize, ULONG flags);
NTSTATUS TavsenHashData(TavsenHashHandle hash, const void* data, ULONG size, ULONG flags);
// TavsenHashData of the same bytes on each hash in turn; an MD5 and a
// SHA-256 hash together take them in one pass. On a failure, *failed is the
// index of the hash that refused them.
NTSTATUS TavsenHashDataEach(const TavsenHashHandle* hashes, ULONG count, const void* data,
                            ULONG size, ULONG* failed);
NTSTATUS TavsenFinishHash(TavsenHashHandle hash, void* output, ULONG size, ULONG flags);
NTSTATUS TavsenGetHashProperty(void* object, const char16_t* property, void* output,
                               ULONG outputSize, ULONG* resultSize, ULONG flags);
NTSTATUS TavsenDestroyHash(TavsenHashHandle hash);

// An algorithm the driver keeps open for its life: 0 MD5, 1 SHA-256.
struct TavsenAlgorithmRecord {
  TavsenAlgHandle handle;
  ULONG index;
  ULONG digestLength;
};
NTSTATUS TavsenOpenAlgorithmRecord(ULONG index, TavsenAlgorithmRecord* record);
NTSTATUS TavsenCloseAlgorithm(TavsenAlgorithmRecord* record);
// The "HashDigestLength" property; a result that is not 4 bytes or a length
// of 0 is 0xC0000173.
NTSTATUS TavsenQueryDigestLength(TavsenAlgHandle algorithm, ULONG* length);

}  // namespace tavsen
