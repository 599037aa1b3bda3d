// Event payloads in the manifest's template layout, turned into the store's
// named values and back. A payload is outside input: every read is bounded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/etw/manifest.h"
#include "platform/eventlog/record.h"

namespace platform::eventlog {

// The values of the event's top-level properties in template order, as far as
// the payload holds them; properties of struct or array shape end the walk.
// pointer_size is 8, or 4 for events of 32-bit writers.
std::vector<EventValue> DecodePayload(const etw::ManifestEvent& event,
                                      std::span<const std::uint8_t> payload,
                                      std::size_t pointer_size = 8);
// The payload of values named after the template's properties; a property
// without a value of its name is written as empty or zero.
std::vector<std::uint8_t> EncodePayload(const etw::ManifestEvent& event,
                                        const std::vector<EventValue>& values);

}  // namespace platform::eventlog
