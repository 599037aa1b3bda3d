// One event-log record as the store keeps it: the System fields of the event
// schema, the classic fields (category, type, binary data) and the event's
// values, each with its name and EVT_VARIANT type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace platform::eventlog {

// EVT_VARIANT_TYPE values the store keeps.
enum EvtVariantType : std::uint32_t {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
  EvtVarTypeAnsiString = 2,
  EvtVarTypeSByte = 3,
  EvtVarTypeByte = 4,
  EvtVarTypeInt16 = 5,
  EvtVarTypeUInt16 = 6,
  EvtVarTypeInt32 = 7,
  EvtVarTypeUInt32 = 8,
  EvtVarTypeInt64 = 9,
  EvtVarTypeUInt64 = 10,
  EvtVarTypeSingle = 11,
  EvtVarTypeDouble = 12,
  EvtVarTypeBoolean = 13,
  EvtVarTypeBinary = 14,
  EvtVarTypeGuid = 15,
  EvtVarTypeSizeT = 16,
  EvtVarTypeFileTime = 17,
  EvtVarTypeSysTime = 18,
  EvtVarTypeSid = 19,
  EvtVarTypeHexInt32 = 20,
  EvtVarTypeHexInt64 = 21,
  EvtVarTypeEvtHandle = 32,
  EvtVarTypeEvtXml = 35,
};
inline constexpr std::uint32_t EVT_VARIANT_TYPE_ARRAY = 128;

// A value: strings are UTF-16 without terminator, numbers little-endian, a SID
// in its binary layout, a GUID in its in-memory layout.
struct EventValue {
  std::u16string name;
  std::uint32_t type = EvtVarTypeNull;
  std::vector<std::uint8_t> bytes;

  static EventValue String(std::u16string name, std::u16string_view text);
  static EventValue UInt32(std::u16string name, std::uint32_t value);
  static EventValue UInt64(std::u16string name, std::uint64_t value);
  bool operator==(const EventValue&) const = default;
};

// Event types of classic records (EVENTLOGRECORD.EventType).
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

struct EventRecord {
  std::u16string channel;
  std::uint64_t record_id = 0;  // given by the store
  std::u16string provider;
  GUID provider_guid;
  std::uint16_t event_id = 0;
  std::uint16_t qualifiers = 0;
  std::uint8_t version = 0;
  std::uint8_t level = 0;
  std::uint16_t task = 0;  // classic: the category
  std::uint8_t opcode = 0;
  std::uint64_t keywords = 0;
  std::uint64_t time_created = 0;  // FILETIME UTC
  std::uint64_t time_written = 0;  // 0: the time created
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::vector<std::uint8_t> user_sid;  // binary SID; empty when none
  std::optional<GUID> activity;
  std::optional<GUID> related_activity;
  std::u16string computer;
  bool classic = false;
  WORD event_type = 0;  // classic records
  std::vector<EventValue> values;
  std::vector<std::uint8_t> data;  // classic binary data
};

// The full 32-bit classic event id: qualifiers in the high word.
inline DWORD ClassicEventId(const EventRecord& r) {
  return (static_cast<DWORD>(r.qualifiers) << 16) | r.event_id;
}
// The level a classic event type shows as (Error 2, Warning 3, else Information 4).
std::uint8_t LevelOfEventType(WORD type);
// The classic type an event of a level shows as.
WORD EventTypeOfLevel(std::uint8_t level, std::uint64_t keywords);

// The values' stored form: u32 count, then per value u32 type, u32 name units,
// the name, u32 byte count, the bytes. Decoding checks every length.
std::vector<std::uint8_t> EncodeValues(const std::vector<EventValue>& values);
std::optional<std::vector<EventValue>> DecodeValues(std::span<const std::uint8_t> bytes);

// A value's text as the XML rendering and message insertion show it.
std::u16string ValueText(const EventValue& value);

}  // namespace platform::eventlog
