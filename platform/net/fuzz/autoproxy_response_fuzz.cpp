// What a configuration script's server answers, and what a script answers,
// come from the network: the response is read into a body or refused, and
// any answer text maps to a proxy list of plain entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/autoproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto body = platform::net::detail::ResponseBody(text);
  if (body && body->size() > size) __builtin_trap();
  const std::wstring list = platform::net::detail::ProxyListOfAnswer(text);
  for (wchar_t c : list)
    if (c < 0x21 || c > 0x7E) __builtin_trap();
  return 0;
}
