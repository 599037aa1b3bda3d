#include "platform/eventlog/record.h"

#include <cstdio>
#include <cstring>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/security/sid.h"

namespace platform::eventlog {

namespace {

constexpr std::uint32_t kMaxValues = 4096;

void PutU32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

template <class T>
T Read(const std::vector<std::uint8_t>& bytes) {
  T v{};
  if (bytes.size() >= sizeof(T)) std::memcpy(&v, bytes.data(), sizeof(T));
  return v;
}

std::u16string Ascii(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

}  // namespace

EventValue EventValue::String(std::u16string name, std::u16string_view text) {
  return {std::move(name), EvtVarTypeString, Utf16Bytes(text)};
}

EventValue EventValue::UInt32(std::u16string name, std::uint32_t value) {
  EventValue v{std::move(name), EvtVarTypeUInt32, {}};
  PutU32(&v.bytes, value);
  return v;
}

EventValue EventValue::UInt64(std::u16string name, std::uint64_t value) {
  EventValue v{std::move(name), EvtVarTypeUInt64, std::vector<std::uint8_t>(8)};
  std::memcpy(v.bytes.data(), &value, 8);
  return v;
}

std::uint8_t LevelOfEventType(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return 2;
    case EVENTLOG_WARNING_TYPE:
      return 3;
    default:
      return 4;
  }
}

WORD EventTypeOfLevel(std::uint8_t level, std::uint64_t keywords) {
  // Audit keywords decide before the level: Security events are LogAlways.
  constexpr std::uint64_t kAuditFailure = 0x0010000000000000ull;
  constexpr std::uint64_t kAuditSuccess = 0x0020000000000000ull;
  if (keywords & kAuditFailure) return EVENTLOG_AUDIT_FAILURE;
  if (keywords & kAuditSuccess) return EVENTLOG_AUDIT_SUCCESS;
  switch (level) {
    case 1:
    case 2:
      return EVENTLOG_ERROR_TYPE;
    case 3:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

std::vector<std::uint8_t> EncodeValues(const std::vector<EventValue>& values) {
  std::vector<std::uint8_t> out;
  PutU32(&out, static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) {
    PutU32(&out, v.type);
    PutU32(&out, static_cast<std::uint32_t>(v.name.size()));
    auto name = Utf16Bytes(v.name);
    out.insert(out.end(), name.begin(), name.end());
    PutU32(&out, static_cast<std::uint32_t>(v.bytes.size()));
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
  }
  return out;
}

std::optional<std::vector<EventValue>> DecodeValues(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  auto u32 = [&](std::uint32_t* v) {
    if (bytes.size() - pos < 4) return false;
    *v = static_cast<std::uint32_t>(bytes[pos]) |
         (static_cast<std::uint32_t>(bytes[pos + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[pos + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[pos + 3]) << 24);
    pos += 4;
    return true;
  };
  std::vector<EventValue> values;
  if (bytes.empty()) return values;
  std::uint32_t count = 0;
  if (!u32(&count) || count > kMaxValues) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    EventValue v;
    std::uint32_t units = 0, size = 0;
    if (!u32(&v.type) || !u32(&units) || units > (bytes.size() - pos) / 2) return std::nullopt;
    for (std::uint32_t u = 0; u < units; ++u, pos += 2) {
      v.name.push_back(static_cast<char16_t>(bytes[pos] | (bytes[pos + 1] << 8)));
    }
    if (!u32(&size) || size > bytes.size() - pos) return std::nullopt;
    v.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    values.push_back(std::move(v));
  }
  if (pos != bytes.size()) return std::nullopt;
  return values;
}

std::u16string ValueText(const EventValue& v) {
  const auto& b = v.bytes;
  char buf[64];
  switch (v.type) {
    case EvtVarTypeString: {
      std::u16string text;
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
      }
      return text;
    }
    case EvtVarTypeAnsiString:
      return ToUtf16(Utf8ToWide(std::string(b.begin(), b.end())));
    case EvtVarTypeSByte:
      return Ascii(std::to_string(Read<std::int8_t>(b)));
    case EvtVarTypeByte:
      return Ascii(std::to_string(Read<std::uint8_t>(b)));
    case EvtVarTypeInt16:
      return Ascii(std::to_string(Read<std::int16_t>(b)));
    case EvtVarTypeUInt16:
      return Ascii(std::to_string(Read<std::uint16_t>(b)));
    case EvtVarTypeInt32:
      return Ascii(std::to_string(Read<std::int32_t>(b)));
    case EvtVarTypeUInt32:
      return Ascii(std::to_string(Read<std::uint32_t>(b)));
    case EvtVarTypeInt64:
      return Ascii(std::to_string(Read<std::int64_t>(b)));
    case EvtVarTypeUInt64:
    case EvtVarTypeSizeT:
      return Ascii(std::to_string(Read<std::uint64_t>(b)));
    case EvtVarTypeBoolean:
      return Read<std::uint32_t>(b) ? u"true" : u"false";
    case EvtVarTypeHexInt32:
      std::snprintf(buf, sizeof(buf), "0x%x", Read<std::uint32_t>(b));
      return Ascii(buf);
    case EvtVarTypeHexInt64:
      std::snprintf(buf, sizeof(buf), "0x%llx",
                    static_cast<unsigned long long>(Read<std::uint64_t>(b)));
      return Ascii(buf);
    case EvtVarTypeGuid:
      if (b.size() != 16) return u"";
      return ToUtf16(FormatGuid(GuidFromBytes(b.data())));
    case EvtVarTypeSid: {
      security::Sid sid;
      if (security::SidFromBinary(b.data(), b.size(), &sid) != ERROR_SUCCESS) return u"";
      return ToUtf16(security::ConvertSidToStringSid(sid));
    }
    case EvtVarTypeFileTime: {
      auto st = FileTimeToSystemTime(Read<std::uint64_t>(b));
      if (!st) return u"";
      const auto ticks = Read<std::uint64_t>(b) % 10000000u;
      std::snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02u.%07lluZ", st->wYear,
                    st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond,
                    static_cast<unsigned long long>(ticks));
      return Ascii(buf);
    }
    case EvtVarTypeBinary: {
      std::string hex;
      for (auto c : b) {
        std::snprintf(buf, sizeof(buf), "%02X", c);
        hex += buf;
      }
      return Ascii(hex);
    }
    default:
      return u"";
  }
}

}  // namespace platform::eventlog
