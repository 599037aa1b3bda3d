// Parameter bytes come from other processes: reading any bytes must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/marshal.h"

// Treats the input as a script for one reader: a selector byte, then the value it selects,
// repeated until the bytes run out or a read fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::rpc::Reader reader(data, size);
  while (reader.remaining() > 0) {
    std::uint8_t kind = 0;
    if (!reader.U8(&kind)) break;
    std::wstring text;
    std::vector<std::uint8_t> bytes;
    std::uint32_t count = 0;
    bool present = false;
    bool ok = true;
    // The remainder gives every selector byte a read to try: 6 leaves 2 and reads a count, 7
    // leaves 3 and takes the default.
    switch (kind % 4) {
      case 0:
        ok = reader.WideString(&text);
        break;
      case 1:
        ok = reader.Bytes(&bytes);
        break;
      case 2:
        ok = reader.Count(&count, 4);
        break;
      default:
        ok = reader.Present(&present);
        break;
    }
    if (!ok) break;
  }
  return 0;
}
