// The instrumentation manifest as TDH needs it: providers, their events and
// each event's template flattened into properties. Manifests are outside
// input: the reader refuses DTDs, entities and network access, and checks
// every count and reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // The value or bit map the property's values are shown through; empty
  // without one.
  std::u16string map_name;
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
  // The event's message text from the string table; empty without one.
  std::u16string message;
  // The event's template element as written in the manifest; empty without one.
  std::u16string template_xml;
  // Top-level properties first, then struct members.
  std::vector<ManifestProperty> properties;
  std::uint16_t top_level = 0;
};

// A level, task, opcode or keyword the provider declares or its events name.
struct ManifestItem {
  std::u16string name;
  std::uint64_t value = 0;                // keywords: the mask
  std::uint32_t message_id = 0xFFFFFFFF;  // none
};

struct ManifestChannel {
  std::u16string name;  // the channel path
  std::u16string type;  // "Admin", "Operational", "Analytic", "Debug"
  std::uint8_t value = 0;
  std::uint32_t message_id = 0xFFFFFFFF;
  bool enabled = false;
};

// One entry of a value or bit map: the value (for a bit map, its bit mask),
// the message id the manifest's compilation gives its text, and the text.
struct ManifestMapEntry {
  std::uint32_t value = 0;
  std::uint32_t message_id = 0;
  std::u16string text;
};

// A valueMap or bitMap of the provider, with its entries in manifest order.
struct ManifestValueMap {
  std::u16string name;
  bool bitmap = false;
  std::vector<ManifestMapEntry> entries;
};

struct ManifestProvider {
  GUID guid;
  std::u16string name;
  std::u16string message;
  std::vector<ManifestEvent> events;
  std::vector<ManifestItem> levels, tasks, opcodes, keywords;
  std::vector<ManifestChannel> channels;
  std::vector<ManifestValueMap> maps;
  // Every message the provider declares (events, levels, tasks, opcodes,
  // keywords, channels, map entries), by the message id our rule gives it.
  std::map<std::uint32_t, std::u16string> messages;
};

// Message ids of manifest items. Manifests carry no ids of their own, so
// the id follows from the item's kind and value; the event log's publisher
// metadata answers message-id queries with the same numbers.
inline constexpr std::uint32_t EventMessageId(std::uint16_t id) {
  return 0xB0010000u + id;
}
inline constexpr std::uint32_t LevelMessageId(std::uint8_t value) {
  return 0x50000000u + value;
}
inline constexpr std::uint32_t TaskMessageId(std::uint16_t value) {
  return 0x70000000u + value;
}
inline constexpr std::uint32_t OpcodeMessageId(std::uint8_t value) {
  return 0x30000000u + value;
}
// bit: the index (0..63) of the keyword's lowest mask bit.
inline constexpr std::uint32_t KeywordMessageId(unsigned bit) {
  return 0x10000000u + bit;
}
// index: the channel's position among the provider's declared channels.
inline constexpr std::uint32_t ChannelMessageId(unsigned index) {
  return 0x90000000u + index;
}

// Map entries have no kind and value of their own to number by: as the
// message compiler does, they are numbered from here upward, consecutively
// over the manifest's maps and each map's entries in document order.
inline constexpr std::uint32_t kFirstMapMessageId = 0xD0000001u;

struct Manifest {
  std::vector<ManifestProvider> providers;
};

// The provider's value or bit map of that name (exact, as manifests
// reference it), or null.
const ManifestValueMap* FindValueMap(const ManifestProvider& provider, std::u16string_view name);
// The text a value is shown as: the value map's entry of that value. Nothing
// when no entry matches, and for a bit map, whose entries the product never
// renders (the caller shows the number).
std::optional<std::u16string> MappedText(const ManifestValueMap& map, std::uint64_t value);

// 0, or ERROR_XML_PARSE_ERROR for anything not well-formed, too large, with a
// DTD, or lacking a provider name, GUID, a referenced template, map or
// string ("$(string.X)" message attributes). With `why`, a refusal also says
// what was wrong, in words (empty when nothing more is known).
DWORD ParseManifest(std::span<const std::uint8_t> bytes, Manifest* out, std::string* why = nullptr);
// 0, ERROR_FILE_NOT_FOUND, or ParseManifest's result.
DWORD ReadManifestFile(const std::filesystem::path& path, Manifest* out,
                       std::string* why = nullptr);

}  // namespace platform::etw
