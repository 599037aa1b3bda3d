// The /proc/net tables come from the kernel, or from a fixture a test names:
// any bytes must give rows whose fields passed their checks, never a read
// past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/proc_net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& socket : platform::net::ParseProcNetSockets(text)) {
    if (socket.state < 1 || socket.state > 12) __builtin_trap();
  }
  for (const auto& entry : platform::net::ParseProcNetArp(text)) {
    if (entry.hardware.size() > 8 || entry.device.size() > 15) __builtin_trap();
  }
  for (const auto& route : platform::net::ParseIpv4Routes(text)) {
    if (route.gateway.size() != 4) __builtin_trap();
  }
  for (const auto& route : platform::net::ParseIpv6Routes(text)) {
    if (route.gateway.size() != 16) __builtin_trap();
  }
  std::uint64_t ticks = 0;
  platform::net::ParseProcStatStartTicks(text, &ticks);
  return 0;
}
