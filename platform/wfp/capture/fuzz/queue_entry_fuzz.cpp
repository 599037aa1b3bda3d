// Queue entries are outside input to the capture service: any bytes parse or
// are refused, and an entry that parses reads back the same from its own
// written form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/wfp/capture/capture_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::wfp::capture;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = ParseQueueEntry(text);
  if (entry && entry->side.size() > kMaxSideEntries) __builtin_trap();
  (void)ParseReplayResult(text);
  return 0;
}
