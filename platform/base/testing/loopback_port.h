// Test support: loopback TCP ports for peers a test starts.
#pragma once

#include <cstdint>

namespace platform::testing {

// A free loopback TCP port at the time of the call (0 when none could be had).
std::uint16_t FreeLoopbackPort();
// Whether something accepts connections on the loopback port.
bool AcceptsOnLoopback(std::uint16_t port);

}  // namespace platform::testing
