// WQL text reaches the parser from callers of ExecQuery: any text must be
// refused or give a query whose parts came from the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wmi/wql.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  const auto query = platform::wmi::ParseWql(text);
  if (query) {
    if (query->class_name.empty() || query->class_name.size() > platform::wmi::kMaxNameLength)
      __builtin_trap();
    if (text.find(query->class_name) == std::wstring::npos) __builtin_trap();
    if (query->where_value.size() > text.size()) __builtin_trap();
  }
  return 0;
}
