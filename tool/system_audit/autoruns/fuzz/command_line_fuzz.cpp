// Value texts come from registry data any program may write: the command-line
// splitter and the class-id and path-shape searches must end on any text, and
// every token must come from the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/system_audit/autoruns/reg_key_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  namespace detail = system_audit::autoruns::detail;
  const auto [found, tokens] = detail::split_command_line(text);
  if (found == tokens.empty()) __builtin_trap();
  for (const std::wstring& token : tokens)
    if (token.size() > text.size()) __builtin_trap();
  const auto [has_id, id] = detail::find_clsid(text);
  if (has_id && (id.size() != 38 || text.find(id) == std::wstring::npos)) __builtin_trap();
  detail::is_path_like(text);
  return 0;
}
