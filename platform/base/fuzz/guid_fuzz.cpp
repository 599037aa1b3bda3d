// GUID text arrives in settings, task ids and RPC parameters: any text must be
// refused or parsed to a GUID that formats back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/guid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto narrow = platform::ParseGuid(text);
  std::wstring wide;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    wide.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  const auto parsed_wide = platform::ParseGuid(std::wstring_view(wide));
  for (const auto& guid : {narrow, parsed_wide}) {
    if (!guid) continue;
    for (auto format : {platform::GuidFormat::kBracesUpper, platform::GuidFormat::kPlainLower}) {
      const auto again = platform::ParseGuid(platform::FormatGuidA(*guid, format));
      if (!again || platform::GuidToBytes(*again) != platform::GuidToBytes(*guid)) __builtin_trap();
    }
  }
  return 0;
}
