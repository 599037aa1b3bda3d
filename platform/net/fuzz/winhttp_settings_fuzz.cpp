// The machine's WinHTTP settings record is read from the registry, where any
// administrator tool may have written it: any bytes must be refused or read
// into fields that write back to a record that reads the same.
#include <cstddef>
#include <cstdint>

#include "platform/net/winhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto settings = platform::net::detail::ParseWinHttpSettings(data, size);
  if (!settings) return 0;
  const std::string again = platform::net::detail::EncodeWinHttpSettings(*settings);
  const auto reread = platform::net::detail::ParseWinHttpSettings(
      reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
  if (!reread || reread->flags != settings->flags || reread->counter != settings->counter ||
      reread->proxy != settings->proxy || reread->bypass != settings->bypass) {
    __builtin_trap();
  }
  return 0;
}
