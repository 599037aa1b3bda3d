// PE images and catalogs come from any file on the machine: the Authenticode
// digest, the embedded-signature walk and the catalog reader must refuse or
// read any bytes without leaving them. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/wintrust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)platform::crypto::PeAuthenticodeDigest(input, "SHA1");
      (void)platform::crypto::PeAuthenticodeDigest(input, "SHA256");
      break;
    case 1:
      (void)platform::crypto::PeEmbeddedSignature(input);
      break;
    default:
      (void)platform::crypto::CatalogMemberTags(input);
      break;
  }
  return 0;
}
