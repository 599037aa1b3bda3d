#include "platform/eventlog/payload.h"

#include <cstring>

#include "platform/etw/tdh.h"

namespace platform::eventlog {

namespace {

// In-types and EVT_VARIANT types share their numbers from 1 to 21.
constexpr std::uint16_t kLastSharedType = 21;

std::size_t FixedSize(std::uint16_t in_type, std::size_t pointer_size) {
  switch (in_type) {
    case EvtVarTypeSByte:
    case EvtVarTypeByte:
      return 1;
    case EvtVarTypeInt16:
    case EvtVarTypeUInt16:
      return 2;
    case EvtVarTypeInt32:
    case EvtVarTypeUInt32:
    case EvtVarTypeSingle:
    case EvtVarTypeBoolean:
    case EvtVarTypeHexInt32:
      return 4;
    case EvtVarTypeInt64:
    case EvtVarTypeUInt64:
    case EvtVarTypeDouble:
    case EvtVarTypeFileTime:
    case EvtVarTypeHexInt64:
      return 8;
    case EvtVarTypeGuid:
    case EvtVarTypeSysTime:
      return 16;
    case EvtVarTypeSizeT:
      return pointer_size;
    default:
      return 0;
  }
}

std::uint64_t Unsigned(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t v = 0;
  // An empty value (an empty text used as a length) has no buffer to copy from.
  if (!bytes.empty()) std::memcpy(&v, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  return v;
}

}  // namespace

std::vector<EventValue> DecodePayload(const etw::ManifestEvent& event,
                                      std::span<const std::uint8_t> payload,
                                      std::size_t pointer_size) {
  std::vector<EventValue> values;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < event.top_level && i < event.properties.size(); ++i) {
    const auto& p = event.properties[i];
    if ((p.flags & (PropertyStruct | PropertyParamCount)) || p.count != 1 || p.in_type == 0 ||
        p.in_type > kLastSharedType) {
      break;
    }
    EventValue v;
    v.name = p.name;
    v.type = p.in_type;
    const std::size_t left = payload.size() - pos;
    std::size_t size = 0;
    if (p.in_type == EvtVarTypeString) {
      size = left;
      for (std::size_t u = 0; u + 1 < left; u += 2) {
        if (payload[pos + u] == 0 && payload[pos + u + 1] == 0) {
          size = u;
          break;
        }
      }
      v.bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                     payload.begin() + static_cast<std::ptrdiff_t>(pos + (size & ~std::size_t{1})));
      pos += std::min(left, size + 2);
    } else if (p.in_type == EvtVarTypeAnsiString) {
      const auto* start = payload.data() + pos;
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, left));
      size = nul ? static_cast<std::size_t>(nul - start) : left;
      v.bytes.assign(start, start + size);
      pos += std::min(left, size + 1);
    } else if (p.in_type == EvtVarTypeBinary) {
      if (p.flags & PropertyParamLength) {
        // The length is an earlier value.
        size = p.length < values.size() ? static_cast<std::size_t>(Unsigned(values[p.length].bytes))
                                        : left + 1;
      } else {
        size = p.length;
      }
      if (size > left) break;
      v.bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                     payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += size;
    } else if (p.in_type == EvtVarTypeSid) {
      if (left < 8) break;
      size = 8 + 4 * std::size_t{payload[pos + 1]};
      if (size > left) break;
      v.bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                     payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += size;
    } else {
      size = FixedSize(p.in_type, pointer_size);
      if (size == 0 || size > left) break;
      v.bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                     payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += size;
      if (p.in_type == EvtVarTypeSizeT && size == 4) v.bytes.resize(8, 0);
    }
    values.push_back(std::move(v));
  }
  return values;
}

std::vector<std::uint8_t> EncodePayload(const etw::ManifestEvent& event,
                                        const std::vector<EventValue>& values) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < event.top_level && i < event.properties.size(); ++i) {
    const auto& p = event.properties[i];
    if ((p.flags & (PropertyStruct | PropertyParamCount)) || p.count != 1 || p.in_type == 0 ||
        p.in_type > kLastSharedType) {
      break;
    }
    const EventValue* v = nullptr;
    for (const auto& candidate : values) {
      if (candidate.name == p.name) v = &candidate;
    }
    std::vector<std::uint8_t> bytes = v ? v->bytes : std::vector<std::uint8_t>{};
    switch (p.in_type) {
      case EvtVarTypeString:
        bytes.resize(bytes.size() & ~std::size_t{1});
        bytes.push_back(0);
        bytes.push_back(0);
        break;
      case EvtVarTypeAnsiString:
        bytes.push_back(0);
        break;
      case EvtVarTypeBinary:
        if (!(p.flags & PropertyParamLength)) bytes.resize(p.length, 0);
        break;
      case EvtVarTypeSid:
        if (bytes.size() < 8) bytes = {1, 0, 0, 0, 0, 0, 0, 0};  // S-1-0: no account
        break;
      default:
        bytes.resize(FixedSize(p.in_type, 8), 0);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace platform::eventlog
