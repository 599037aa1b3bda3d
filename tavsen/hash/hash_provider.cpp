/*
 * Implements MD5 and SHA-256 behind opaque handles that are checked on use by size and magic. An
 * algorithm handle says which digest is meant; a hash object points to it and holds the running
 * state, so the algorithm must stay open until its hashes are destroyed. The order of calls is
 * open, create, feed data, finish, destroy, close, and finishing does not free the hash. Algorithm
 * records wrap an open handle together with its queried digest length for long-term use.
 */
#include "tavsen/hash/hash_provider.h"

#include <cstring>

#include "tavsen/crypto/md5.h"
#include "tavsen/crypto/sha256.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

// The two magics differ so that a hash object passed as an algorithm, or the reverse, is refused.
constexpr char kAlgMagic[4] = {'Q', 'U', 'U', 'U'};
constexpr char kHashMagic[4] = {'S', 'U', 'U', 'U'};
constexpr ULONG kMd5 = 1;
constexpr ULONG kSha256 = 2;

struct AlgHandle {
  ULONG size;
  char magic[4];
  ULONG type;
  ULONG digestLength;
};
static_assert(sizeof(AlgHandle) == 16);

// Header of one allocation whose tail is the digest state; `state` points just past the header, so
// one free releases both. `algorithm` is borrowed, not owned.
struct HashObject {
  ULONG headerSize;
  char magic[4];
  AlgHandle* algorithm;
  ULONG64 stateSize;
  void* state;
};
static_assert(sizeof(HashObject) == 32);

// Folds ASCII letters only, and both strings must end together: "md5" equals "MD5", but "MD5x"
// does not.
bool EqualNoCase(const char16_t* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a >= u'a' && *a <= u'z' ? static_cast<char16_t>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != static_cast<char16_t>(y)) return false;
  }
  return *a == 0 && *b == 0;
}

// Turns an opaque handle into its type, or null if it is null or its header does not match. Entry
// points map that null to STATUS_INVALID_HANDLE.
AlgHandle* AsAlg(void* p) {
  auto* h = static_cast<AlgHandle*>(p);
  if (!h || h->size != sizeof(AlgHandle) || std::memcmp(h->magic, kAlgMagic, 4) != 0) {
    return nullptr;
  }
  return h;
}

HashObject* AsHash(void* p) {
  auto* h = static_cast<HashObject*>(p);
  if (!h || h->headerSize != sizeof(HashObject) || std::memcmp(h->magic, kHashMagic, 4) != 0) {
    return nullptr;
  }
  return h;
}

}  // namespace

// The caller's handle is written only on success, so a failed open leaves it unchanged.
NTSTATUS TavsenOpenAlgorithmProvider(TavsenAlgHandle* handle, const char16_t* name,
                                     const char16_t* implementation, ULONG flags) {
  if (implementation) return STATUS_INVALID_PARAMETER_3;
  if (flags) return STATUS_INVALID_PARAMETER_4;
  ULONG type;
  if (name && EqualNoCase(name, "MD5")) {
    type = kMd5;
  } else if (name && EqualNoCase(name, "SHA256")) {
    type = kSha256;
  } else {
    return STATUS_INVALID_PARAMETER_1;
  }
  auto* h = static_cast<AlgHandle*>(
      TavsenAllocateTagged(sizeof(AlgHandle), k::PagedPool, kTagHashAlgorithm));
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  h->size = sizeof(AlgHandle);
  std::memcpy(h->magic, kAlgMagic, 4);
  h->type = type;
  h->digestLength = type == kMd5 ? 16 : 32;
  *handle = h;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCloseAlgorithmProvider(TavsenAlgHandle handle, ULONG flags) {
  AlgHandle* h = AsAlg(handle);
  if (!h) return STATUS_INVALID_HANDLE;
  if (flags) return STATUS_INVALID_PARAMETER_2;
  // Zero no longer matches the structure size, so the block is not given back with a header that
  // AsAlg would accept.
  h->size = 0;
  TavsenFreeTagged(h, kTagHashAlgorithm);
  return STATUS_SUCCESS;
}

// Caller-supplied object memory and keyed hashing are refused. A null pointer with a nonzero size
// is reported first, as a parameter mix, before the not-supported answer.
NTSTATUS TavsenCreateHash(TavsenAlgHandle algorithm, TavsenHashHandle* hash, void* object,
                          ULONG objectSize, const void* secret, ULONG secretSize, ULONG flags) {
  AlgHandle* alg = AsAlg(algorithm);
  if (!alg) return STATUS_INVALID_HANDLE;
  if ((!object && objectSize) || (!secret && secretSize)) return STATUS_INVALID_PARAMETER_MIX;
  if (object || secret) return STATUS_NOT_SUPPORTED;
  if (flags) return STATUS_INVALID_PARAMETER_7;
  if (alg->type != kMd5 && alg->type != kSha256) return STATUS_NOT_SUPPORTED;
  size_t stateSize = alg->type == kMd5 ? sizeof(Md5Context) : sizeof(Sha256Context);
  // Header and state share one block, sized for the chosen digest.
  auto* h = static_cast<HashObject*>(
      TavsenAllocateTagged(sizeof(HashObject) + stateSize, k::PagedPool, kTagHashObject));
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  h->headerSize = sizeof(HashObject);
  std::memcpy(h->magic, kHashMagic, 4);
  h->algorithm = alg;
  h->stateSize = stateSize;
  h->state = h + 1;
  if (alg->type == kMd5) {
    Md5Init(static_cast<Md5Context*>(h->state));
  } else {
    Sha256Init(static_cast<Sha256Context*>(h->state));
  }
  *hash = h;
  return STATUS_SUCCESS;
}

// Zero bytes are an error here, not a no-op, so callers must skip empty reads as TavsenHashStream
// does.
NTSTATUS TavsenHashData(TavsenHashHandle hash, const void* data, ULONG size, ULONG flags) {
  HashObject* h = AsHash(hash);
  if (!h) return STATUS_INVALID_HANDLE;
  if (flags) return STATUS_INVALID_PARAMETER_4;
  if (!data) return STATUS_INVALID_PARAMETER_2;
  if (size == 0) return STATUS_INVALID_PARAMETER_3;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (h->algorithm->type == kMd5) {
    Md5Update(static_cast<Md5Context*>(h->state), bytes, size);
  } else {
    Sha256Update(static_cast<Sha256Context*>(h->state), bytes, size);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenHashDataEach(const TavsenHashHandle* hashes, ULONG count, const void* data,
                            ULONG size, ULONG* failed) {
  // The joint pass needs two valid hashes of different types. Anything else, bad arguments
  // included, falls through to the loop, which does the checking and names the failing index.
  if (count == 2 && data && size > 0) {
    HashObject* first = AsHash(hashes[0]);
    HashObject* second = AsHash(hashes[1]);
    if (first && second && first->algorithm->type != second->algorithm->type) {
      // The pair may come in either order: with SHA-256 first, `md5` becomes the second hash and
      // `sha` the first.
      HashObject* md5 = first->algorithm->type == kMd5 ? first : second;
      HashObject* sha = first->algorithm->type == kSha256 ? first : second;
      if (md5->algorithm->type == kMd5 && sha->algorithm->type == kSha256) {
        Md5Sha256Update(static_cast<Md5Context*>(md5->state),
                        static_cast<Sha256Context*>(sha->state), static_cast<const uint8_t*>(data),
                        size);
        return STATUS_SUCCESS;
      }
    }
  }
  // Hashes before a failing one have already taken the bytes, so after an error the group is out
  // of step and cannot simply be fed again.
  for (ULONG i = 0; i < count; ++i) {
    const NTSTATUS status = TavsenHashData(hashes[i], data, size, 0);
    if (status != STATUS_SUCCESS) {
      *failed = i;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// A larger buffer is accepted, but only the digest length is filled. The state is used up without
// being initialized again, so a further digest needs a new hash object.
NTSTATUS TavsenFinishHash(TavsenHashHandle hash, void* output, ULONG size, ULONG flags) {
  HashObject* h = AsHash(hash);
  if (!h) return STATUS_INVALID_HANDLE;
  if (flags) return STATUS_INVALID_PARAMETER_4;
  if (!output) return STATUS_INVALID_PARAMETER_2;
  if (size == 0) return STATUS_INVALID_PARAMETER_3;
  if (size < h->algorithm->digestLength) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(output);
  if (h->algorithm->type == kMd5) {
    Md5Final(static_cast<Md5Context*>(h->state), out);
  } else {
    Sha256Final(static_cast<Sha256Context*>(h->state), out);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenGetHashProperty(void* object, const char16_t* property, void* output,
                               ULONG outputSize, ULONG* resultSize, ULONG flags) {
  if (!property || !EqualNoCase(property, "HashDigestLength")) return STATUS_INVALID_PARAMETER_2;
  if (flags) return STATUS_INVALID_PARAMETER_6;
  if (!output && outputSize) return STATUS_INVALID_PARAMETER_MIX;
  // The size is reported before the buffer is judged, so a call with null output and size 0 learns
  // that 4 bytes are needed, although it returns STATUS_BUFFER_TOO_SMALL.
  if (resultSize) *resultSize = 4;
  if (!output || outputSize < 4) return STATUS_BUFFER_TOO_SMALL;
  // Only an algorithm handle has this property; a hash object fails the magic check.
  AlgHandle* alg = AsAlg(object);
  if (!alg) return STATUS_INVALID_HANDLE;
  std::memcpy(output, &alg->digestLength, 4);
  return STATUS_SUCCESS;
}

// Frees the state along with the header, finished or not, and leaves the algorithm open.
NTSTATUS TavsenDestroyHash(TavsenHashHandle hash) {
  HashObject* h = AsHash(hash);
  if (!h) return STATUS_INVALID_HANDLE;
  h->headerSize = 0;
  TavsenFreeTagged(h, kTagHashObject);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryDigestLength(TavsenAlgHandle algorithm, ULONG* length) {
  *length = 0;
  ULONG value = 0;
  ULONG result = 0;
  NTSTATUS status =
      TavsenGetHashProperty(algorithm, u"HashDigestLength", &value, sizeof(value), &result, 0);
  if (status != STATUS_SUCCESS) return status;
  if (result != 4 || value == 0) return kStatusDigestLengthInvalid;
  *length = value;
  return STATUS_SUCCESS;
}

// The record is cleared first and filled only after the length query succeeds, so after any
// failure its handle is null and TavsenCloseAlgorithm has nothing to close.
NTSTATUS TavsenOpenAlgorithmRecord(ULONG index, TavsenAlgorithmRecord* record) {
  *record = TavsenAlgorithmRecord{};
  if (index > 1) return STATUS_HASH_NOT_SUPPORTED;
  TavsenAlgHandle handle = nullptr;
  NTSTATUS status =
      TavsenOpenAlgorithmProvider(&handle, index == 0 ? u"MD5" : u"SHA256", nullptr, 0);
  if (status != STATUS_SUCCESS) return status;
  ULONG length = 0;
  status = TavsenQueryDigestLength(handle, &length);
  if (status != STATUS_SUCCESS) {
    // The record does not own the handle yet, so it must be closed here or it would leak.
    TavsenCloseAlgorithmProvider(handle, 0);
    return status;
  }
  record->handle = handle;
  record->index = index;
  record->digestLength = length;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCloseAlgorithm(TavsenAlgorithmRecord* record) {
  if (!record || !record->handle) return STATUS_DEVICE_NOT_CONNECTED;
  TavsenCloseAlgorithmProvider(record->handle, 0);
  // A second close finds the null handle and returns STATUS_DEVICE_NOT_CONNECTED instead of
  // freeing twice.
  record->handle = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace tavsen
