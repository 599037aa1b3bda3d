// URLs come from observed HTTP traffic: any text must parse or raise the
// parser's own error, with every range inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "component/network/url.h"

namespace {

void Check(const std::wstring& text, const ozu::network::UrlRange& r) {
  if (r.empty()) return;
  if (r.begin < text.begin() || r.end > text.end() || r.begin > r.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes as characters, so the delimiters are easy for the fuzzer to reach.
  std::wstring text(data, data + size);
  try {
    const auto p = ozu::network::ParseUrl(text);
    for (const auto* r :
         {&p.scheme, &p.user, &p.password, &p.host, &p.port, &p.path, &p.query, &p.fragment}) {
      Check(text, *r);
    }
  } catch (const ozu::network::UrlSyntaxError&) {
  }
  Check(text, ozu::network::PathExtension(text));
  return 0;
}
