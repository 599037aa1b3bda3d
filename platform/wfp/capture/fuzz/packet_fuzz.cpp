// Capture files hold packets of any shape: every link type must parse or
// refuse any bytes without reading past them, and a parsed payload lies
// inside the packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/wfp/capture/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::wfp::capture;
  const std::vector<std::uint8_t> exact(data, data + size);
  for (LinkType link : {LinkType::kEthernet, LinkType::kLinuxCooked, LinkType::kRaw}) {
    Packet packet;
    if (ParsePacket(link, exact.data(), exact.size(), &packet) != ParseResult::kPacket) continue;
    const std::uint8_t* end = exact.data() + exact.size();
    if (packet.payload < exact.data() || packet.payload > end ||
        packet.payload_size > static_cast<std::size_t>(end - packet.payload))
      __builtin_trap();
  }
  return 0;
}
