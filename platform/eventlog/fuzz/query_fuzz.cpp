// Query texts and stored value lists are outside input: the first bytes
// choose which reader gets the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/eventlog/query.h"
#include "platform/eventlog/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    auto values = platform::eventlog::DecodeValues(rest);
    if (values) {
      // What decodes must encode back to the same bytes.
      auto again = platform::eventlog::EncodeValues(*values);
      if (!rest.empty() &&
          (again.size() != rest.size() || !std::equal(again.begin(), again.end(), rest.begin()))) {
        __builtin_trap();
      }
      for (const auto& v : *values) (void)platform::eventlog::ValueText(v);
    }
    return 0;
  }
  std::u16string text;
  for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
    text.push_back(static_cast<char16_t>(rest[i] | (rest[i + 1] << 8)));
  }
  (void)platform::eventlog::ParseQuery(text);
  return 0;
}
