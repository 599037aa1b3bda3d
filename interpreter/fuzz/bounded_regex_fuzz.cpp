// The hint expressions come with rule files a server task delivers, the texts
// they run over from the scanned host: any pattern must compile or be
// refused, and any search must end within the engine's limits, its matches
// inside the text and in order.
//
// Input: a flags byte (bit 0 case-insensitive, bit 1 the ECMAScript
// reading), the pattern (UTF-8, up to the first NUL), then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "interpreter/bounded_regex.h"
#include "platform/base/text.h"

namespace rec = interpreter::services::recognition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = std::find(data + 1, end, std::uint8_t{0});
  const auto pattern = platform::TryUtf8ToWide(std::string(data + 1, split));
  const auto text = platform::TryUtf8ToWide(std::string(split == end ? end : split + 1, end));
  if (!pattern || !text) return 0;
  const rec::RegexDialect dialect =
      (data[0] & 2) ? rec::RegexDialect::ecmascript : rec::RegexDialect::perl;
  try {
    const rec::BoundedRegex regex(*pattern, data[0] & 1, {}, nullptr, dialect);
    std::size_t last_end = 0;
    regex.ForEachMatch(*text, [&](std::size_t at, std::size_t length) {
      if (at < last_end || at > text->size() || length > text->size() - at) std::abort();
      last_end = at + length;
    });
    const bool found = regex.Search(*text);
    const auto first = regex.Find(*text);
    if (found != first.has_value()) std::abort();
    if (first && text->size() > 1) (void)regex.Find(*text, first->first + 1);
  } catch (const std::invalid_argument&) {
    // The pattern does not compile.
  } catch (const rec::RegexLimitExceeded&) {
    // The search was stopped at its limit.
  }
  return 0;
}
