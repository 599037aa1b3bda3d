// Chunks of key files reach the serializer's decoder from disk and the
// network: any bytes decode or are refused, and what decodes encodes back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qel/interfaces/keystore.h"
#include "qel/modules/binary_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::secman::CryptoKeyInfo key;
  const auto* descriptor = ozu::GetSerObjDescriptor<qel::secman::CryptoKeyInfo>();
  if (qel::codec::Decode(data, size, descriptor, &key) != ozu::result::kOk) return 0;
  std::vector<std::uint8_t> again;
  if (qel::codec::Encode(&key, descriptor, &again) != ozu::result::kOk) std::abort();
  if (again != std::vector<std::uint8_t>(data, data + size)) std::abort();
  return 0;
}
