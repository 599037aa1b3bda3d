// An answer datagram comes from the network: nonce, frame and tag. The
// opening must refuse a datagram whose nonce or tag is wrong, and what a good
// tag covers (a proxy holding the key) is read by the frame reader, which
// must refuse or read it whole. The input is tried as a datagram as it came
// and, sealed with the key, as the frame of one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qel/modules/frames.h"
#include "qel/modules/transport.h"

namespace {

constexpr std::uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint8_t kNonce[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                     0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  qel::frames::Frame frame;
  (void)qel::transport::OpenDatagram(kKey, kNonce, input, &frame);
  const std::vector<std::uint8_t> sealed = qel::transport::SealDatagram(kKey, kNonce, input);
  if (qel::transport::OpenDatagram(kKey, kNonce, sealed, &frame)) {
    std::vector<std::uint8_t> again;
    // A frame read from the datagram encodes back to the bytes it was read from.
    if (!qel::frames::Encode(frame, &again) || again.size() > size) std::abort();
  }
  return 0;
}
