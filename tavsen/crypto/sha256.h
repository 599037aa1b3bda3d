#pragma once

#include <cstdint>

#include "tavsen/crypto/md5.h"

// SHA-256 (FIPS 180-4) of the driver's own hashing interface.
namespace tavsen {

struct Sha256Context {
  uint8_t buffer[64];
  uint32_t buffered;  // 0-63
  uint32_t bitCountLow;
  uint32_t bitCountHigh;  // bits of completed blocks
  uint32_t H[8];
  uint32_t schedule[64];
};

void Sha256Init(Sha256Context* ctx);
void Sha256Update(Sha256Context* ctx, const uint8_t* bytes, uint32_t length);
void Sha256Final(Sha256Context* ctx, uint8_t out[32]);
void Sha256Transform(Sha256Context* ctx, const uint8_t block[64]);
// The same bytes into an MD5 and a SHA-256 context: what Md5Update and
// Sha256Update of the same bytes leave, in one pass over them where the
// processor has the SHA extensions.
void Md5Sha256Update(Md5Context* md5, Sha256Context* sha, const uint8_t* bytes, uint32_t length);

}  // namespace tavsen
