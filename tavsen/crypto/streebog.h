#pragma once

#include <cstddef>
#include <cstdint>

// Streebog, the hash function of GOST R 34.11-2012 (RFC 6986), 256 and 512 bits,
// over a caller-allocated context. Return codes: 0 success, -1 invalid argument,
// -2 buffer too small.
namespace tavsen {

constexpr int kStreebogOk = 0;
constexpr int kStreebogInvalidArgument = -1;
constexpr int kStreebogBufferTooSmall = -2;
constexpr size_t kStreebogContextSize = 544;

struct StreebogContext;
using StreebogBlockRoutine = void (*)(StreebogContext* ctx, const uint8_t* data, size_t blocks);
using StreebogFinishRoutine = void (*)(StreebogContext* ctx);

// A plain block: copying it byte-wise gives an independent context.
struct alignas(16) StreebogContext {
  uint64_t h[8];
  uint64_t N[8];
  uint64_t Sigma[8];
  uint8_t buffer[64];
  uint64_t count;  // pending bytes in buffer
  uint64_t bits;   // 256 or 512
  uint64_t K[8];
  uint64_t state[8];
  uint8_t zero[64];
  uint8_t last[64];
  StreebogBlockRoutine block;
  StreebogFinishRoutine finish;
};
static_assert(sizeof(StreebogContext) == kStreebogContextSize);

int StreebogInit(void* buffer, size_t* size, uint32_t bits, StreebogContext** context);
int StreebogUpdate(StreebogContext* context, const void* data, size_t length);
// Writes bits/8 bytes. The context is not reset; hashing again needs a new init.
int StreebogFinal(StreebogContext* context, uint8_t* out, size_t outLength);
int StreebogCopy(const StreebogContext* context, void* buffer, size_t* size,
                 StreebogContext** copy);
void StreebogClear(StreebogContext* context);

// The portable compression routines (the reference for the SSE2 ones).
void StreebogBlocksPortable(StreebogContext* context, const uint8_t* data, size_t blocks);
void StreebogFinishPortable(StreebogContext* context);

// Shared by both implementations: builds the padded last block in the buffer
// and in the last-block area, and returns the pending bit count.
uint64_t StreebogPadLastBlock(StreebogContext* context);
// a += b modulo 2^512 (eight little-endian words).
void StreebogAdd512(uint64_t a[8], const uint64_t b[8]);
void StreebogAddWord512(uint64_t a[8], uint64_t word);

}  // namespace tavsen
