#pragma once

#include <cstddef>
#include <cstdint>

namespace tavsen {

struct StreebogContext;

// regs[0] = leaf and regs[2] = sub-leaf on entry; EAX, EBX, ECX, EDX on return.
void CpuId(uint32_t regs[4]);
// 1 when the processor has MMX, FXSR, SSE and SSE2. The real processor is
// asked once per process; a test override is asked at every call.
int CpuSupportsSse2();

// 1 when the processor has the SHA extensions with SSSE3 and SSE4.1 (what
// the SHA-256 block routine uses); asked like CpuSupportsSse2.
int CpuSupportsShaExtensions();
// Tests replace the processor's answer; null restores the real instruction.
using CpuIdFunction = void (*)(uint32_t regs[4]);
void CpuIdSetOverrideForTesting(CpuIdFunction function);

// The SSE2 Streebog routines; results equal the portable ones.
void StreebogBlocksSse2(StreebogContext* context, const uint8_t* data, size_t blocks);
void StreebogFinishSse2(StreebogContext* context);
// SHA-256 of whole 64-byte blocks with the SHA extensions; the caller checks
// CpuSupportsShaExtensions. Results equal the portable routine's.
void Sha256BlocksShaExtensions(uint32_t state[8], const uint8_t* data, size_t blocks);
// MD5 and SHA-256 of the same whole blocks in one pass (MD5's state A, B, C,
// D; SHA-256's H).
void Md5Sha256BlocksShaExtensions(uint32_t md5[4], uint32_t sha[8], const uint8_t* data,
                                  size_t blocks);

}  // namespace tavsen
