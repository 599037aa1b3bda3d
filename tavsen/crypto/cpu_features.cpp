#include "tavsen/crypto/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tavsen {
namespace {

std::atomic<CpuIdFunction> g_override{nullptr};

// The real processor's answer, asked once per process: CPUID is slow (a trap
// under a hypervisor) and the answer cannot change while the process runs.
// -1 until the first question.
std::atomic<int> g_sse2{-1};
std::atomic<int> g_sha{-1};

int DetectSse2() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t regs[4] = {0, 0, 0, 0};
  CpuId(regs);
  if (regs[0] < 1) return 0;
  regs[0] = 1;
  regs[1] = regs[2] = regs[3] = 0;
  CpuId(regs);
  constexpr uint32_t kNeeded = (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26);
  return (regs[3] & kNeeded) == kNeeded ? 1 : 0;
#else
  return 0;
#endif
}

int DetectShaExtensions() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t regs[4] = {0, 0, 0, 0};
  CpuId(regs);
  const uint32_t top = regs[0];
  if (top < 7) return 0;
  regs[0] = 1;
  regs[1] = regs[2] = regs[3] = 0;
  CpuId(regs);
  constexpr uint32_t kSsse3 = 1u << 9, kSse41 = 1u << 19;
  if ((regs[2] & (kSsse3 | kSse41)) != (kSsse3 | kSse41)) return 0;
  regs[0] = 7;
  regs[1] = regs[2] = regs[3] = 0;
  CpuId(regs);
  constexpr uint32_t kSha = 1u << 29;
  return (regs[1] & kSha) ? 1 : 0;
#else
  return 0;
#endif
}

// The cached answer of `detect`, or a replaced processor's at every call.
int Ask(std::atomic<int>& known_flag, int (*detect)()) {
  if (g_override.load(std::memory_order_acquire)) return detect();
  int known = known_flag.load(std::memory_order_relaxed);
  if (known < 0) {
    // Two threads asking at once both ask the processor and store the same answer.
    known = detect();
    known_flag.store(known, std::memory_order_relaxed);
  }
  return known;
}

}  // namespace

void CpuId(uint32_t regs[4]) {
  if (CpuIdFunction f = g_override.load(std::memory_order_acquire)) {
    f(regs);
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(regs[0], regs[2], a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

// A replaced processor is asked every time, so that tests can change it.
int CpuSupportsSse2() {
  return Ask(g_sse2, DetectSse2);
}

int CpuSupportsShaExtensions() {
  return Ask(g_sha, DetectShaExtensions);
}

void CpuIdSetOverrideForTesting(CpuIdFunction function) {
  g_override.store(function, std::memory_order_release);
}

}  // namespace tavsen
