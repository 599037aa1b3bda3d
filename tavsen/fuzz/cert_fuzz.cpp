// Parses arbitrary bytes as an X.509 certificate and, when that works, runs
// the checks a chain applies to it.
#include <cstddef>
#include <cstdint>

#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/sig_verify.h"
#include "tavsen/crypto/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int ready = tavsen::SigLibInit();
  (void)ready;
  tavsen::X509Certificate cert;
  tavsen::X509CertificateInit(&cert);
  const tavsen::ByteView view{data, size};
  if (tavsen::X509ParseCertificate(&view, &cert) == tavsen::kX509Ok) {
    for (uint32_t purpose = 1; purpose <= 4; ++purpose)
      tavsen::SigCheckPurpose(&cert, purpose, 0, 1);
    tavsen::SigRootCheckSelfSigned(&cert);
    tavsen::SigPath path{{&cert, &cert}, 2};
    uint32_t status = 0;
    tavsen::SigValidatePath(nullptr, 2, 0, &path, &status);
  }
  tavsen::X509CertificateRelease(&cert);
  return 0;
}
