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

// Tests replace the processor's answer; null restores the real instruction.
using CpuIdFunction = void (*)(uint32_t regs[4]);
void CpuIdSetOverrideForTesting(CpuIdFunction function);

// The SSE2 Streebog routines; results equal the portable ones.
void StreebogBlocksSse2(StreebogContext* context, const uint8_t* data, size_t blocks);
void StreebogFinishSse2(StreebogContext* context);

}  // namespace tavsen
