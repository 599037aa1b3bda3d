// Attaches arbitrary bytes as a signed catalog to a context without roots,
// then runs the catalog check over the input's first bytes as a digest.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavsen/crypto/sig_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int ready = tavsen::SigLibInit();
  (void)ready;
  tavsen::SigRootSet roots{};
  roots.digestKind = 1;
  roots.provider = tavsen::SigNoRevocationProvider();
  roots.references = 1;
  tavsen::SigVerificationContext context{};
  context.rootSet = &roots;
  tavsen::SigDefaultObserver observer;
  tavsen::SigDefaultObserverInit(&observer);
  tavsen::SigContextAddCatalogEx(&context, data, size, &observer.base);
  uint8_t digest[32] = {};
  std::memcpy(digest, data, size < sizeof(digest) ? size : sizeof(digest));
  const tavsen::SigVerifyParams params{&context, nullptr, 0, tavsen::kSigPurposeCodeSigning,
                                       &observer.base};
  uint32_t status = 0;
  tavsen::SigCheckCatalogs(&params, digest, &status);
  tavsen::SigCatalogListFree(&context.catalogs);
  return 0;
}
