// The instrumentation manifest as TDH needs it: providers, their events and
// each event's template flattened into properties. Manifests are outside
// input: the reader refuses DTDs, entities and network access, and checks
// every count and reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace platform::etw {

inline constexpr std::size_t kMaxManifestBytes = 8u << 20;
inline constexpr std::size_t kMaxTemplateProperties = 1024;

struct ManifestProperty {
  std::u16string name;
  std::uint16_t in_type = 0;
  std::uint16_t out_type = 0;
  std::uint32_t flags = 0;  // PROPERTY_FLAGS
  // With PropertyParamCount / PropertyParamLength: the index of the property
  // holding the value; otherwise the fixed value (count 1 and length 0 when absent).
  std::uint16_t count = 1;
  std::uint16_t length = 0;
  // Structs: their members' indexes in the flattened list.
  std::uint16_t struct_start = 0;
  std::uint16_t struct_members = 0;
};

struct ManifestEvent {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t channel = 0;
  std::uint8_t level = 0;
  std::uint8_t opcode = 0;
  std::uint16_t task = 0;
  std::uint64_t keyword = 0;
  std::u16string level_name, task_name, opcode_name, channel_name, keyword_names;
  // Top-level properties first, then struct members.
  std::vector<ManifestProperty> properties;
  std::uint16_t top_level = 0;
};

struct ManifestProvider {
  GUID guid;
  std::u16string name;
  std::vector<ManifestEvent> events;
};

struct Manifest {
  std::vector<ManifestProvider> providers;
};

// 0, or ERROR_XML_PARSE_ERROR for anything not well-formed, too large, with a
// DTD, or lacking a provider name, GUID or a referenced template.
DWORD ParseManifest(std::span<const std::uint8_t> bytes, Manifest* out);
// 0, ERROR_FILE_NOT_FOUND, or ParseManifest's result.
DWORD ReadManifestFile(const std::filesystem::path& path, Manifest* out);

}  // namespace platform::etw
