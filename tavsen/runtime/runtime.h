#pragma once

#include <cstdint>

#include "platform/kernel/access.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/sync.h"
#include "tavsen/status.h"

// The small services the rest of the driver is written with: tagged pool,
// counted and reference-counted strings, interlocked flag updates, the
// completion gate, CRC-32C and the reference count of the crypto library.
namespace tavsen {

using platform::kernel::POOL_TYPE;
using platform::kernel::PoolTag;
using platform::kernel::UNICODE_STRING;
using PUNICODE_STRING = platform::kernel::UNICODE_STRING*;
using PCUNICODE_STRING = const platform::kernel::UNICODE_STRING*;

// The driver's own pool tags ("SM" + group + one character).
inline constexpr ULONG kTagCrypto = PoolTag("SMAv");
inline constexpr ULONG kTagWorkItem = PoolTag("SMA1");
inline constexpr ULONG kTagWorkerThreads = PoolTag("SMA2");
inline constexpr ULONG kTagFileVersionText = PoolTag("SMA3");
inline constexpr ULONG kTagVersionStrings = PoolTag("SMA6");
inline constexpr ULONG kTagNames = PoolTag("SMA7");
inline constexpr ULONG kTagRegistryValue = PoolTag("SMAg");
inline constexpr ULONG kTagJoinedPath = PoolTag("SMAh");
inline constexpr ULONG kTagRegistryString = PoolTag("SMAi");
inline constexpr ULONG kTagPeBuffer = PoolTag("SMAj");
inline constexpr ULONG kTagSid = PoolTag("SMAk");
inline constexpr ULONG kTagServiceSids = PoolTag("SMAm");
inline constexpr ULONG kTagModuleList = PoolTag("SMAo");
inline constexpr ULONG kTagHashAlgorithm = PoolTag("SME0");
inline constexpr ULONG kTagHashObject = PoolTag("SME1");
inline constexpr ULONG kTagCookieTable = PoolTag("SME2");
inline constexpr ULONG kTagHashBuffer = PoolTag("SMH3");
inline constexpr ULONG kTagLoadImageRecord = PoolTag("SMH8");
inline constexpr ULONG kTagStartRecord = PoolTag("SMH6");
inline constexpr ULONG kTagStartRecordExtra = PoolTag("SMH7");
inline constexpr ULONG kTagPageBuffer = PoolTag("SMHE");
inline constexpr ULONG kTagSecurityDescriptor = PoolTag("SMHg");
inline constexpr ULONG kTagLogonSession = PoolTag("SMHw");
// The kernel's own tag for a process image name it frees itself.
inline constexpr ULONG kTagProcessImageName = PoolTag("SePa");

// Every tag the driver allocates under, for leak checks.
const ULONG* TavsenDriverTags(size_t* count);

// Pool. Null when the pool is exhausted.
void* TavsenAllocateTagged(size_t size, POOL_TYPE type, ULONG tag);
void TavsenFreeTagged(void* pointer, ULONG tag);

// Counted string blocks: the header and its characters in one allocation,
// freed with TavsenFreeStringBlock under the tag they were made with.
NTSTATUS TavsenAllocateStringBlock(USHORT capacity, POOL_TYPE type, ULONG tag,
                                   PUNICODE_STRING* out);
NTSTATUS TavsenDuplicateString(PCUNICODE_STRING source, POOL_TYPE type, ULONG tag,
                               PUNICODE_STRING* out);
void TavsenFreeStringBlock(PUNICODE_STRING block, ULONG tag);

// Reference-counted string blocks: header, count (starting at 1), characters.
struct TavsenRefString {
  UNICODE_STRING string;
  volatile LONG references;
  ULONG tag;
};
NTSTATUS TavsenAllocateRefString(USHORT capacity, POOL_TYPE type, ULONG tag, TavsenRefString** out);
NTSTATUS TavsenDuplicateRefString(PCUNICODE_STRING source, POOL_TYPE type, ULONG tag,
                                  TavsenRefString** out);
// Adding to 0 or to the maximum, and releasing 0, are runtime bug checks.
void TavsenReferenceRefString(TavsenRefString* string);
void TavsenReleaseRefString(TavsenRefString* string);

// A new string (separate buffer, freed with TavsenFreeStringBuffer) holding
// first + second, with two more bytes of room when asked.
NTSTATUS TavsenConcatStrings(PCUNICODE_STRING first, PCUNICODE_STRING second, POOL_TYPE type,
                             ULONG tag, bool terminatorRoom, UNICODE_STRING* out);
// A copy into a new buffer (paged) under the tag.
NTSTATUS TavsenCopyString(PCUNICODE_STRING source, ULONG tag, UNICODE_STRING* out);
NTSTATUS TavsenCopyStringBlock(PCUNICODE_STRING source, ULONG tag, PUNICODE_STRING* out);
void TavsenFreeStringBuffer(UNICODE_STRING* string, ULONG tag);

NTSTATUS TavsenStripQuotes(UNICODE_STRING* string);
NTSTATUS TavsenPrefixBefore(PCUNICODE_STRING string, char16_t character, bool include,
                            UNICODE_STRING* out);
NTSTATUS TavsenSuffixAfter(PCUNICODE_STRING string, char16_t character, bool exclude,
                           UNICODE_STRING* out);
NTSTATUS TavsenSkipBytes(UNICODE_STRING* string, USHORT count);
bool TavsenEndsWith(PCUNICODE_STRING suffix, PCUNICODE_STRING string, bool caseInsensitive);

// Returns the previous value.
ULONG TavsenUpdateFlags32(volatile ULONG* word, ULONG set, ULONG clear);
ULONG64 TavsenUpdateFlags64(volatile ULONG64* word, ULONG64 set, ULONG64 clear);

// A completion gate: threads wait until it has been signalled once.
struct TavsenGate {
  void* volatile word = nullptr;
};
void TavsenSignalGate(TavsenGate* gate);
void TavsenWaitGate(TavsenGate* gate);
ULONG TavsenGateWaitCount();

// CRC-32C (Castagnoli). Seed 0 starts a new checksum; a previous result
// continues it.
ULONG64 TavsenCrc32c(const void* data, size_t length, ULONG seed);
// The byte-at-a-time form, for comparison.
ULONG TavsenCrc32cBytewise(const void* data, size_t length, ULONG seed);

// The crypto library's use count: -2 when it would overflow or underflow.
int TavsenAcquireCryptoLibrary();
int TavsenReleaseCryptoLibrary();
ULONG TavsenCryptoLibraryCount();

// The "velta" service SID the driver's own objects are owned by (built at
// start; null before).
void TavsenSetProductServiceSid(platform::kernel::PSID sid);
platform::kernel::PSID TavsenProductServiceSid();
// A self-contained absolute security descriptor ("SMHg"), freed with
// TavsenFreeObjectSecurity.
NTSTATUS TavsenBuildObjectSecurity(ACCESS_MASK access, bool includeLocalService,
                                   platform::kernel::SECURITY_DESCRIPTOR** out);
void TavsenFreeObjectSecurity(platform::kernel::SECURITY_DESCRIPTOR* descriptor);

[[noreturn]] void TavsenBugCheck(ULONG_PTR p1, ULONG_PTR p2 = 0, ULONG_PTR p3 = 0,
                                 ULONG_PTR p4 = 0);

// The start-time ParameterFlags read from the Parameters key at driver entry.
inline constexpr ULONG kParameterDisableCheckForKnownServices = 0x2000000;
ULONG TavsenParameterFlags();
void TavsenSetParameterFlags(ULONG flags);

}  // namespace tavsen
