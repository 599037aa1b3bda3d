#pragma once

#include <cstdint>

// MD5 (RFC 1321) of the driver's own hashing interface.
namespace tavsen {

struct Md5Context {
  uint32_t bitCountLow;
  uint32_t bitCountHigh;
  uint32_t A, B, C, D;
  uint8_t buffer[64];
  uint32_t scratch[16];  // the current block decoded little-endian
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const uint8_t* bytes, uint32_t length);
void Md5Transform(Md5Context* ctx, const uint8_t block[64]);
// Pads, appends the bit count and writes the 16-byte digest.
void Md5Final(Md5Context* ctx, uint8_t out[16]);

}  // namespace tavsen
