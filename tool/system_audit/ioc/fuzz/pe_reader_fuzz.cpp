// Arbitrary bytes as a PE file and as a mapped image: every directory is read.
// Nothing may crash, read past the bytes or take time beyond their size.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tool/system_audit/ioc/pe_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using system_audit::ioc::pe_reader;
  const platform::pe::MemoryImageReader bytes(std::span<const std::uint8_t>(data, size));
  for (const auto layout : {pe_reader::layout::file, pe_reader::layout::image}) {
    pe_reader reader(bytes, layout);
    if (reader.read_headers() != system_audit::ioc::pe_status::ok) return 0;
    (void)reader.exports();
    (void)reader.imports();
    (void)reader.resources();
  }
  return 0;
}
