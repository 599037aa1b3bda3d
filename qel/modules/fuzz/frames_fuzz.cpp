// Bytes from the network reach the frame reader in pieces of any size: every
// input is read or refused, and each frame read encodes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel/modules/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::frames::FrameReader reader;
  std::vector<std::uint8_t> again;
  const std::size_t step = size > 0 ? 1 + data[0] % 7 : 1;
  for (std::size_t at = 0; at < size; at += step) {
    reader.Feed({data + at, std::min(step, size - at)});
    qel::frames::Frame frame;
    while (reader.Next(&frame) == qel::frames::ReadResult::kFrame) {
      if (!qel::frames::Encode(frame, &again)) std::abort();
    }
  }
  if (again.size() > size) std::abort();
  if (!again.empty() && std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  return 0;
}
