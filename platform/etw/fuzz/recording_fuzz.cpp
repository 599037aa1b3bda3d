// Recordings are outside input: any byte string is read block by block as
// OpenTraceW's replay reads it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/etw/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::etw::RecordingReader reader;
  if (reader.OpenBytes(std::span<const std::uint8_t>(data, size)) != 0) return 0;
  std::vector<platform::etw::wire::RecordView> records;
  std::size_t total = 0;
  while (reader.ReadBlock(&records) == platform::etw::RecordingReader::Next::kBlock) {
    for (const auto& r : records) {
      for (std::size_t i = 0; i < r.user_data_length; ++i) total += r.user_data[i];
    }
  }
  (void)total;
  return 0;
}
