// Version resources come from any file on disk: any bytes must be refused or
// give a block whose root length and tail stay inside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pe/version_info.h"
#include "tool/system_audit/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (DWORD flags : {0u, 1u, 3u}) {
    std::vector<std::uint8_t> block;
    if (system_audit::read_file_version_block(flags, platform::pe::MemoryImageReader({data, size}),
                                              &block) != 0)
      continue;
    if (block.size() < 2) __builtin_trap();
    const std::size_t root = block[0] | block[1] << 8;
    if (root > block.size()) __builtin_trap();
    const void* value = nullptr;
    UINT len = 0;
    if (platform::pe::VerQueryValueW(block.data(), L"\\", &value, &len)) {
      const auto* start = static_cast<const std::uint8_t*>(value);
      if (start < block.data() || start + len > block.data() + block.size()) __builtin_trap();
    }
  }
  return 0;
}
