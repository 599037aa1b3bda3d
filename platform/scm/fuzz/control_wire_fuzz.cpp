// Control requests and start arguments come from other processes over sockets:
// any bytes must be read in bounds and refused when malformed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/scm/control_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 100000) return 0;
  for (int form = 0; form < 2; ++form) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    // The whole input is written first and the writer closed: reads end at the
    // input's end instead of waiting for more.
    platform::scm::detail::WriteFully(pair[0], data + 1, size - 1);
    ::close(pair[0]);
    if (form == 0) {
      // The dispatcher parses what has arrived after each read: every prefix.
      platform::scm::detail::ControlRequest request;
      for (std::size_t have = 0; have < size; ++have) {
        if (platform::scm::detail::ParseRequest(data + 1, have, &request) !=
            platform::scm::detail::RequestParse::kNeedMore)
          break;
      }
    } else {
      std::vector<std::wstring> arguments;
      platform::scm::detail::ReadArguments(pair[1], 1000, &arguments);
    }
    ::close(pair[1]);
  }
  return 0;
}
