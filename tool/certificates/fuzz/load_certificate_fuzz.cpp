// Pinned certificates arrive in settings from the servers: any bytes must
// load as a certificate or as none, and a loaded one must give its hash and
// a base64 form that loads back as the same certificate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tool/certificates/certificates.h"
#include "tool/system/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so that a read past its end is seen.
  const std::vector<std::uint8_t> bytes(data, data + size);
  certificates::PCCERT_CONTEXT loaded = certificates::load_certificate(bytes);
  if (loaded == nullptr) return 0;
  try {
    if (certificates::public_key_hash(loaded).size() != 20) std::abort();
    const auto base64 = certificates::to_base64(loaded);
    certificates::PCCERT_CONTEXT again = certificates::load_certificate(base64);
    if (again == nullptr || again->cbCertEncoded != loaded->cbCertEncoded ||
        !std::equal(again->pbCertEncoded, again->pbCertEncoded + again->cbCertEncoded,
                    loaded->pbCertEncoded)) {
      std::abort();
    }
    platform::crypto::CertFreeCertificateContext(again);
  } catch (const error::win32exception&) {
  }
  platform::crypto::CertFreeCertificateContext(loaded);
  return 0;
}
