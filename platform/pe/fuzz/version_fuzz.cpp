// PE images come from anywhere on disk: any bytes must be refused or give a
// version block whose every query stays inside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pe/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> block;
  if (platform::pe::ReadVersionResource(platform::pe::MemoryImageReader({data, size}), &block) != 0)
    return 0;
  if (block.size() < 6) __builtin_trap();
  for (const wchar_t* query : {L"\\", L"\\VarFileInfo\\Translation",
                               L"\\StringFileInfo\\040904b0\\CompanyName", L"\\\\x\\\\"}) {
    const void* value = nullptr;
    UINT len = 0;
    if (platform::pe::VerQueryValueW(block.data(), query, &value, &len)) {
      const auto* start = static_cast<const std::uint8_t*>(value);
      if (start < block.data() || start > block.data() + block.size()) __builtin_trap();
    }
  }
  return 0;
}
