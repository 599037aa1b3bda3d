// Attaches arbitrary bytes as a signed catalog and checks digests against what
// attached. A catalog only gets past its signer check under a root that
// anchors it, so the input carries its own root:
//   u16 little-endian root length, root certificate DER, catalog.
// A root that does not parse as a self-signed CA leaves the context without
// roots (the catalog is still parsed up to its signer). Every digest a catalog
// lists is then looked up, so the signer records and entries are read back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_verify.h"

namespace {

void CheckDigest(tavsen::SigVerificationContext* context, const uint8_t* digest,
                 tavsen::SigObserver* observer) {
  // Without a required usage, and with the one drivers require.
  const tavsen::ByteView usage = tavsen::OidDriverUsage();
  for (uint64_t usageLength : {uint64_t{0}, usage.length}) {
    const tavsen::SigVerifyParams params{context, usage.data, usageLength,
                                         tavsen::kSigPurposeCodeSigning, observer};
    uint32_t status = 0;
    tavsen::SigCheckCatalogs(&params, digest, &status);
  }
}

void Attach(tavsen::SigVerificationContext* context, const uint8_t* data, size_t size) {
  tavsen::SigDefaultObserver observer;
  tavsen::SigDefaultObserverInit(&observer);
  tavsen::SigContextAddCatalogEx(context, data, size, &observer.base);
  uint8_t digest[64] = {};
  std::memcpy(digest, data, size < sizeof(digest) ? size : sizeof(digest));
  CheckDigest(context, digest, &observer.base);
  for (uint64_t c = 0; c < context->catalogs.count; ++c) {
    const tavsen::SigCatalog* catalog = context->catalogs.items[c];
    for (uint64_t e = 0; e < catalog->entries.count; ++e) {
      const tavsen::SigCatalogEntry& entry = catalog->entries.items[e];
      for (uint64_t d = 0; d < entry.digests.count && d < 8; ++d) {
        uint8_t listed[64] = {};
        const tavsen::ByteView& view = entry.digests.items[d];
        std::memcpy(listed, view.data, view.length < sizeof(listed) ? view.length : sizeof(listed));
        CheckDigest(context, listed, &observer.base);
      }
    }
  }
  tavsen::SigArray<tavsen::SigCatalog*> copy{};
  if (tavsen::SigCatalogListCopy(&context->catalogs, &copy) == tavsen::kSigOk) {
    tavsen::SigCatalogListFree(&copy);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int ready = tavsen::SigLibInit();
  (void)ready;
  if (size < 2) return 0;
  const size_t rootLength = data[0] | (data[1] << 8);
  if (rootLength > size - 2) return 0;
  const uint8_t* root = data + 2;
  const uint8_t* catalog = root + rootLength;
  const size_t catalogLength = size - 2 - rootLength;

  const tavsen::SigRootInput roots[] = {{root, static_cast<uint32_t>(rootLength)}};
  tavsen::SigTrustStore* store = nullptr;
  if (rootLength > 0 &&
      tavsen::SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store) == tavsen::kSigOk) {
    tavsen::SigVerificationContext* context = nullptr;
    if (tavsen::SigContextCreate(store, &context) == tavsen::kSigOk) {
      Attach(context, catalog, catalogLength);
      tavsen::SigObjectRelease(context);
    }
    tavsen::SigObjectRelease(store);
    return 0;
  }
  tavsen::SigRootSet set{};
  set.digestKind = 1;
  set.provider = tavsen::SigNoRevocationProvider();
  set.references = 1;
  tavsen::SigVerificationContext context{};
  context.rootSet = &set;
  Attach(&context, catalog, catalogLength);
  tavsen::SigCatalogListFree(&context.catalogs);
  return 0;
}
