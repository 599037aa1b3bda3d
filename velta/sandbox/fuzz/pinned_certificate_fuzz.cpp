// The sandbox settings' pinned server certificate, as the client reads it
// before any connection: DER, or Base64 text with or without PEM header lines
// and line breaks. Whatever the setting holds, the pin is a certificate's
// whole DER encoding or no pin at all.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velta/sandbox/sandbox_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> der =
      VELTA::BL::ReadPinnedCertificate(std::vector<std::uint8_t>(data, data + size));
  if (der.empty()) return 0;
  const unsigned char* in = der.data();
  X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (certificate == nullptr || in != der.data() + der.size()) std::abort();
  X509_free(certificate);
  return 0;
}
