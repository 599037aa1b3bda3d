// The driver's verdict requests reach the service as 64-bit payloads of three
// kinds (process start, section, file open) that are rewritten into the
// 32-bit form the prevention interface carries and checked before their
// references are read. Any payload must be converted or refused whole, and a
// payload the check passes may only reference its own bytes.
//
// Input: the kind (first byte), then the 64-bit payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velta/qvcomm/rpc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t kind = data[0] % (qvcomm::kRequestKindCount + 1);
  // A block of the payload's own size, so a read past it is caught.
  std::vector<std::uint8_t> payload(data + 1, data + size);
  const std::vector<std::uint8_t> before = payload;
  if (!qvcomm::ConvertRequestPayloadTo32(kind, payload.data(), payload.size())) {
    // A refused payload is left as it was.
    if (payload != before) std::abort();
    return 0;
  }
  (void)qvcomm::RequestReferencesInside(kind, payload.data(), payload.size());
  return 0;
}
