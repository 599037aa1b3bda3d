// A GUID's access list is read back from etw.db and the registry, where a
// crash, a full disk or another process's write can leave any bytes: a
// descriptor must be refused or read into entries that encode into a
// descriptor reading back the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/etw/access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries =
      platform::etw::DecodeDescriptor(std::vector<std::uint8_t>(data, data + size));
  if (!entries) return 0;
  const auto again = platform::etw::DecodeDescriptor(platform::etw::EncodeDescriptor(*entries));
  if (!again || *again != *entries) std::abort();
  return 0;
}
