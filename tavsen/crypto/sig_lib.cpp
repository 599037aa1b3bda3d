/*
 * Keeps the process-wide use count behind the library's readiness test, moved by compare-and-swap
 * so racing callers lose no update.
 */
#include "tavsen/crypto/sig_lib.h"

#include <atomic>

namespace tavsen {
namespace {

std::atomic<int32_t> g_useCount{0};
constexpr int32_t kMaxUses = 1000000000;

}  // namespace

int SigLibInit() {
  int32_t count = g_useCount.load();
  do {
    // Tested again on each retry, as a failed exchange reloads count.
    if (count > kMaxUses) return kSigBadState;
  } while (!g_useCount.compare_exchange_weak(count, count + 1));
  return kSigOk;
}

int SigLibUninit() {
  int32_t count = g_useCount.load();
  do {
    if (count <= 0) return kSigBadState;
  } while (!g_useCount.compare_exchange_weak(count, count - 1));
  return kSigOk;
}

int SigLibIsReady() {
  return g_useCount.load() > 0 ? 1 : 0;
}

}  // namespace tavsen
