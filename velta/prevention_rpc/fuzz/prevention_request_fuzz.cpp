// The decoders of the prevention interface's requests over any bytes: the
// first byte picks the request kind, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velta/prevention_rpc/prevention_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> payload(data + 1, data + size);
  namespace p = VELTA::BL::Prevention;
  switch (data[0] % 3) {
    case 0:
      p::DecodeCheckCreateProcessRequest(payload);
      break;
    case 1:
      p::DecodeCheckCreateSectionRequest(payload);
      break;
    default:
      p::DecodeCheckCreateFileRequest(payload);
      break;
  }
  return 0;
}
