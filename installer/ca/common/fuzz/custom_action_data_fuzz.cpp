// A deferred action reads only its CustomActionData, which properties fill:
// any text parses into entries (or is refused beyond its bound), and entries
// whose keys hold neither separator read back as the same entries (keys are
// written as they are, values with doubled pair separators).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "installer/ca/common/custom_action_data.h"
#include "platform/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20) + 16) return 0;
  const std::wstring text =
      platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const setup::CustomActionData parsed(text, L';', L'=');
    for (const auto& [key, value] : parsed.entries())
      if (key.find_first_of(L";=") != std::wstring::npos) return 0;
    const setup::CustomActionData again(parsed.ToString(), L';', L'=');
    if (again.entries() != parsed.entries()) __builtin_trap();
  } catch (const std::length_error&) {
  }
  return 0;
}
