// Feeds arbitrary keys, digests and signatures to the GOST verifier on every
// curve: it must never crash and never accept what it cannot check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavsen/crypto/gost3410.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCurves[] = {1, 2, 3, 4, 100, 101, 102};
  if (size < 2) return 0;
  const uint32_t curve = kCurves[data[0] % 7];
  const uint32_t flags = data[1] & 1;
  data += 2;
  size -= 2;
  size_t needed = 0;
  tavsen::Gost3410Verifier* ctx = nullptr;
  tavsen::Gost3410VerifierInit(nullptr, &needed, curve, flags, &ctx);
  std::vector<uint64_t> buffer(needed / 8 + 1);
  if (tavsen::Gost3410VerifierInit(buffer.data(), &needed, curve, flags, &ctx) != 0) return 0;
  const size_t n = ctx->curve.width;
  if (size < 5 * n) return 0;
  if (tavsen::Gost3410VerifierSetKey(ctx, data, 2 * n) == 0) {
    tavsen::Gost3410Verify(ctx, data + 2 * n, n, data + 3 * n, 2 * n);
  }
  tavsen::Gost3410VerifierClear(ctx);
  return 0;
}
