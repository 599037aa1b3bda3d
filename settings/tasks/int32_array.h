// Arrays of signed 32-bit values (remediation action codes, document kinds):
// one int32 element per value, in order. The generic value writers know
// arrays of strings only, so this kind is added here for the task records.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings::detail {

template <>
inline void PutValue<std::vector<std::int32_t>>(const PutSlot& slot,
                                                const std::vector<std::int32_t>& value, bool) {
  auto array = slot.CreateArray(static_cast<std::uint32_t>(value.size()));
  for (std::uint32_t i = 0; i < value.size(); ++i) array->Put(i, value[i]);
}

template <>
inline void GetValue<std::vector<std::int32_t>>(const GetSlot& slot,
                                                std::vector<std::int32_t>& value, bool) {
  auto array = slot.GetArray();
  std::vector<std::int32_t> items(array->Size());
  for (std::uint32_t i = 0; i < items.size(); ++i) array->Get(i, items[i]);
  value.swap(items);
}

}  // namespace VELTA::Settings::detail
