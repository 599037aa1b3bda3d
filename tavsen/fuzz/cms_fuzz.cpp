// Walks arbitrary bytes as a frame payload, SignedData, SignerInfo, TSTInfo,
// hash list and signed digest content.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavsen/crypto/cms.h"
#include "tavsen/crypto/der_reader.h"
#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/sig_verify.h"

// Each parser gets the whole input on its own and its result is ignored, so a rejection by one
// does not keep the bytes from the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int ready = tavsen::SigLibInit();
  (void)ready;
  const tavsen::ByteView view{data, size};
  tavsen::ByteView a, b, c;
  tavsen::CmsParseContentInfo(&view, &a, &b);
  tavsen::CmsParseEncapContentInfo(&view, &a, &b);
  tavsen::SigSignedData sd;
  // Zeroed first so that the free below works on a defined state even when the parse stops early.
  std::memset(&sd, 0, sizeof(sd));
  tavsen::SigParseSignedData(&view, &sd);
  tavsen::SigSignedDataFree(&sd);
  // The empty table gives the walk no callbacks to call.
  static const tavsen::CmsSignerInfoVisitorOps signerOps = {};
  const tavsen::CmsSignerInfoVisitor signer{&signerOps, nullptr};
  tavsen::CmsParseSignerInfo(&view, &signer);
  tavsen::DerWalkAttributes(&view, tavsen::DerContextTag(0), nullptr, nullptr);
  tavsen::TstInfo tst;
  tavsen::TstInfoParse(&view, &tst);
  tavsen::HashList list{};
  tavsen::HashListVisitor builder;
  // The builder is tied to list, which therefore has to outlive the parse and is freed here
  // afterwards.
  tavsen::HashListBuilderInit(&builder, &list);
  tavsen::HashListParse(&view, &builder);
  tavsen::HashListFree(&list);
  tavsen::AlgorithmId algorithm;
  tavsen::DigestContentParse(&view, &algorithm, &a, &c);

  // The payload path of a verification, against an empty trust store.
  tavsen::SigRootSet set{};
  set.digestKind = 1;
  set.provider = tavsen::SigNoRevocationProvider();
  tavsen::SigTrustStore context{};
  // Both objects live on the stack, so the set must stay in place until the payload check is done.
  context.rootSet = &set;
  tavsen::SigDefaultObserver observer;
  tavsen::SigDefaultObserverInit(&observer);
  const tavsen::SigVerifyParams params{&context, nullptr, 0, 2, &observer.base};
  const uint8_t digest[32] = {};
  uint32_t status = 0;
  tavsen::SigCheckPayload(&params, data, size, digest, &status);
  return 0;
}
