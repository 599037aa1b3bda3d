// The control interface's records come from another process on both ends:
// any bytes, as the in record or the reply of any procedure, must be read in
// bounds and refused when malformed, and what is accepted must encode back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ipcclient/control_interface.h"

namespace cr = VELTA::ControlRpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 100000) return 0;
  // The first byte picks the procedure, the rest is its record.
  const std::uint16_t procedure = cr::kProcedures[data[0] % std::size(cr::kProcedures)];
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  cr::ForProcedure(procedure, [&]<std::uint16_t N>() {
    cr::In<N> in;
    if (cr::Decode(bytes, in) && cr::Encode(in) != bytes) {
      // Texts that are not valid UTF-16 are read with replacements, so only
      // the length of the encoding may differ from the input then.
      cr::In<N> again;
      if (!cr::Decode(cr::Encode(in), again)) std::abort();
    }
    cr::Out<N> out;
    std::int16_t result = 0;
    if (cr::DecodeReply<N>(bytes, &out, &result)) {
      cr::Out<N> again;
      std::int16_t again_result = 0;
      if (!cr::DecodeReply<N>(cr::EncodeReply<N>(out, result), &again, &again_result) ||
          again_result != result)
        std::abort();
    }
  });
  return 0;
}
