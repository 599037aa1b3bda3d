// INI files come from any program on the host: any bytes must parse without
// reading past them, into names and values that hold no line break.
#include <cstddef>
#include <cstdint>

#include "platform/fs/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& section : platform::fs::detail::ParseIni(data, size)) {
    if (section.name.find(L'\n') != std::wstring::npos) __builtin_trap();
    for (const auto& entry : section.entries) {
      if (entry.key.find(L'\n') != std::wstring::npos ||
          entry.value.find(L'\n') != std::wstring::npos)
        __builtin_trap();
    }
  }
  return 0;
}
