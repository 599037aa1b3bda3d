#pragma once

#include <cstddef>
#include <cstdint>

// The signature library's digest object over GOST R 34.11-2012 (Streebog):
// kind 1 gives 32-byte digests, kind 2 64-byte digests.
namespace tavsen {

struct StreebogContext;
struct SigDigest;

constexpr uint32_t kSigDigestStreebog256 = 1;
constexpr uint32_t kSigDigestStreebog512 = 2;

// Operations table, slots in this order.
struct SigDigestOps {
  uint32_t kind;
  uint32_t size;
  int (*update)(SigDigest* digest, const uint8_t* bytes, size_t length);
  int (*final)(SigDigest* digest, uint8_t* out);
  int (*reset)(SigDigest* digest);
  int (*clone)(const SigDigest* digest, SigDigest** out);
  void (*destroy)(SigDigest* digest);
};

struct SigDigest {
  const SigDigestOps* ops;
  uint32_t active;
  uint8_t* state;
  size_t stateSize;
  StreebogContext* streebog;  // inside state
};

int SigDigestCreate(uint32_t kind, SigDigest** out);
int SigDigestUpdate(SigDigest* digest, const uint8_t* bytes, size_t length);
// Afterwards the object is inactive until reset.
int SigDigestFinal(SigDigest* digest, uint8_t* out, size_t outLength);
int SigDigestReset(SigDigest* digest);
int SigDigestClone(const SigDigest* digest, SigDigest** copy);
// 32 or 64; 0 without object or library.
uint32_t SigDigestSize(const SigDigest* digest);
void SigDigestDestroy(SigDigest* digest);

}  // namespace tavsen
