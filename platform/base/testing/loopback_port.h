// Test support: loopback TCP ports for peers a test starts, and one HTTP
// exchange with such a peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::testing {

// A free loopback TCP port at the time of the call (0 when none could be had).
std::uint16_t FreeLoopbackPort();
// Whether something accepts connections on the loopback port.
bool AcceptsOnLoopback(std::uint16_t port);

// One HTTP/1.1 exchange with a plain-HTTP listener on the loopback port (a
// fake peer's control listener): the request with the JSON body, then the
// answer read to the end of the connection. The answer's body; nullopt when
// the listener did not answer 200 within 30 s.
std::optional<std::string> HttpExchange(int port, const std::string& method,
                                        const std::string& path, const std::string& body);

}  // namespace platform::testing
