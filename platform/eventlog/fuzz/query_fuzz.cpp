// Query texts, stored value lists and event payloads from other processes are
// outside input: the first byte chooses which reader gets the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/etw/tdh.h"
#include "platform/eventlog/payload.h"
#include "platform/eventlog/query.h"
#include "platform/eventlog/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 2) {
    // A template of every shape the decoder walks: text, counted binary, SID, pointer.
    static const platform::etw::ManifestEvent event = [] {
      platform::etw::ManifestEvent e;
      const std::uint16_t types[] = {
          TDH_INTYPE_UNICODESTRING, TDH_INTYPE_UINT32,  TDH_INTYPE_BINARY, TDH_INTYPE_SID,
          TDH_INTYPE_ANSISTRING,    TDH_INTYPE_POINTER, TDH_INTYPE_GUID};
      for (auto t : types) {
        platform::etw::ManifestProperty p;
        p.name = u"p";
        p.in_type = t;
        e.properties.push_back(p);
      }
      e.properties[2].flags = PropertyParamLength;
      e.properties[2].length = 1;
      e.top_level = static_cast<std::uint16_t>(e.properties.size());
      return e;
    }();
    for (const auto& v : platform::eventlog::DecodePayload(event, rest, (data[0] & 4) ? 4 : 8)) {
      (void)platform::eventlog::ValueText(v);
    }
    return 0;
  }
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
