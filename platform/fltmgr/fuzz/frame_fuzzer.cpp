// Feeds arbitrary packets to the port frame parser: every packet is either
// refused or parsed within its bounds, and a parsed frame encodes back to the
// same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/fltmgr/port_frames.h"

namespace f = platform::kernel::frames;

template <class Frame>
void RoundTrip(const std::optional<Frame>& frame, const uint8_t* data, size_t size) {
  if (!frame) return;
  const auto bytes = f::Encode(*frame);
  if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = f::ParsePacket(data, size);
  if (!packet) return 0;
  RoundTrip(f::ParseConnect(*packet), data, size);
  RoundTrip(f::ParseConnectAck(*packet), data, size);
  RoundTrip(f::ParseSend(*packet), data, size);
  RoundTrip(f::ParseSendDone(*packet), data, size);
  RoundTrip(f::ParseMessage(*packet), data, size);
  RoundTrip(f::ParseReply(*packet), data, size);
  return 0;
}
