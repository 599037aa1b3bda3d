// Reads back what the kernel logger's relogger injected: the events of its
// own provider in a recording, in the order the file holds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/etw/recording.h"
#include "velta/etw/relogger.h"

namespace VELTA::BL::testing {

struct InjectedEvent {
  platform::etw::wire::RecordHeader header;
  std::vector<std::uint8_t> payload;
};

// None while the file is not complete.
inline std::vector<InjectedEvent> ReadInjected(const std::filesystem::path& path) {
  std::vector<InjectedEvent> injected;
  platform::etw::RecordingReader reader;
  if (reader.Open(path) != 0 || !reader.compressed()) return {};
  std::vector<platform::etw::wire::RecordView> views;
  platform::etw::RecordingReader::Next next;
  while ((next = reader.ReadBlock(&views)) == platform::etw::RecordingReader::Next::kBlock) {
    for (const auto& view : views) {
      if (view.header.provider != kReloggerProviderGuid) continue;
      injected.push_back({view.header, std::vector<std::uint8_t>(
                                           view.user_data, view.user_data + view.user_data_length)});
    }
  }
  return next == platform::etw::RecordingReader::Next::kEnd ? injected
                                                            : std::vector<InjectedEvent>{};
}

}  // namespace VELTA::BL::testing
