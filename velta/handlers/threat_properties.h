// Property reads of the threats handler's builders beyond the extractor's
// typed ones: raw bytes of any type, presence, and FILETIME as a number.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "tool/etw/extractor.h"

namespace VELTA::BL {

inline bool ThreatHas(etw::extractor& x, const wchar_t* name) {
  return x.find(name).data != nullptr;
}

// The property's bytes whatever its type; a missing one throws as the
// extractor's typed reads do.
inline std::vector<std::uint8_t> ThreatBytes(etw::extractor& x, const wchar_t* name) {
  const auto p = x.find(name);
  if (p.data == nullptr)
    throw std::runtime_error("Property with the given name '" + platform::WideToUtf8(name) +
                             "' does not exist");
  return std::vector<std::uint8_t>(p.data, p.data + p.size);
}

inline std::uint64_t ThreatFileTime(etw::extractor& x, const wchar_t* name) {
  const FILETIME t = x.extract<FILETIME>(name);
  return static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

}  // namespace VELTA::BL
