// Every datagram a consumer socket can receive goes through these parsers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/etw/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  platform::etw::wire::BatchHeader header;
  std::vector<platform::etw::wire::RecordView> records;
  if (platform::etw::wire::ParseBatch(bytes, &header, &records)) {
    std::size_t total = 0;
    for (const auto& r : records) {
      // Touch every byte a consumer would hand to its callback.
      for (std::size_t i = 0; i < r.user_data_length; ++i) total += r.user_data[i];
    }
    (void)total;
  }
  platform::etw::wire::ControlMessage message;
  platform::etw::wire::ParseControl(bytes, &message);
  return 0;
}
