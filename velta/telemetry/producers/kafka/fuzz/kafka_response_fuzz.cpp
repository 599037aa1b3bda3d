// The broker's bytes as the producer meets them: a size-prefixed response
// assembled from pieces of any cut, then read as each answer the producer
// parses. Neither may read past the bytes, loop or allocate from a count.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool/kafka/response.h"
#include "velta/telemetry/producers/kafka/kafka_protocol.h"

namespace Kafka = VELTA::BL::Kafka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the answer and the cut of the pieces.
  const std::uint8_t control = data[0];
  const std::uint8_t* first = data + 1;
  const std::uint8_t* last = data + size;
  kafka::response response;
  const std::size_t piece = 1 + (control >> 2);
  for (const std::uint8_t* p = first; p < last;) {
    const std::uint8_t* end = p + std::min<std::size_t>(piece, static_cast<std::size_t>(last - p));
    if (!response.add(p, end)) break;
    p = end;
  }
  if (!response.is_complete()) return 0;
  const std::string body = response.body();
  if (body.size() + 4 != response.received()) __builtin_trap();
  try {
    switch (control & 3) {
      case 0:
        Kafka::ReadApiVersions(body, 1);
        break;
      case 1:
        Kafka::ReadMetadata(body, 1);
        break;
      default:
        Kafka::ReadProduce(body, 1);
        break;
    }
  } catch (const Kafka::kafka_protocol_error&) {
    // Refused, as a broken answer must be.
  }
  return 0;
}
