// Reading the properties of a product event by name, as the processors do:
// a missing property or one of another type throws, which drops the event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/etw/event.h"
#include "tool/etw/extractor.h"

namespace VELTA::CVN::events {

inline std::wstring ReadText(etw::extractor& properties, const wchar_t* name) {
  return properties.extract<std::wstring>(name);
}
inline std::uint32_t ReadUint32(etw::extractor& properties, const wchar_t* name) {
  return properties.extract<std::uint32_t>(name);
}
inline std::uint64_t ReadUint64(etw::extractor& properties, const wchar_t* name) {
  return properties.extract<std::uint64_t>(name);
}
// An integer of the event as unsigned decimal text.
inline std::wstring ReadDecimal32(etw::extractor& properties, const wchar_t* name) {
  return std::to_wstring(ReadUint32(properties, name));
}
inline std::wstring ReadDecimal64(etw::extractor& properties, const wchar_t* name) {
  return std::to_wstring(ReadUint64(properties, name));
}
// The raw bytes of a binary property.
std::vector<std::uint8_t> ReadBytes(etw::extractor& properties, const wchar_t* name);

}  // namespace VELTA::CVN::events
