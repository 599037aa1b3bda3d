// A message's insertion texts are the values of whoever wrote the record:
// the expansion of "%1".."%99", "%1!s!", "%n", "%t" and "%%" must stay in
// bounds with any message and any inserts, and never lose a text it copies.
//
// Input: UTF-16LE pieces separated by NUL characters; the first is the
// message, the others its inserts in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/eventlog/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> pieces(1);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  const std::u16string message = pieces.front();
  pieces.erase(pieces.begin());
  const std::u16string text = platform::eventlog::detail::ExpandInserts(message, pieces);
  // Without a "%" there is nothing to expand.
  if (message.find(u'%') == std::u16string::npos && text != message) std::abort();
  return 0;
}
