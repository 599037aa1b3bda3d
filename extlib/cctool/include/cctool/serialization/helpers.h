// Free functions serializers call instead of the interfaces, so every
// serializer writes versions, arrays and records the same way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace cctool::Serialization {

inline IContainerPtr OpenContainer(IContainer& container, const Tag& tag) {
  return container.CreateContainer(tag);
}
inline void WriteBool(IContainer& c, const Tag& tag, const bool& v) {
  c.Put(tag, v);
}
inline void WriteUInt16(IContainer& c, const Tag& tag, const std::uint16_t& v) {
  c.Put(tag, v);
}
inline void WriteInt64(IContainer& c, const Tag& tag, const std::int64_t& v) {
  c.Put(tag, v);
}

void WriteVersionInfo(IContainer& container, const Tag& tag, std::uint16_t major,
                      std::uint16_t minor);
void ReadVersionInfo(const IContainer& container, const Tag& tag, std::uint16_t& major,
                     std::uint16_t& minor);

inline void SerializeUInt8(const IContainer& c, const Tag& tag, std::uint8_t& v) {
  c.Get(tag, v);
}
inline void SerializeUInt16(const IContainer& c, const Tag& tag, std::uint16_t& v) {
  c.Get(tag, v);
}
inline void SerializeUInt32(const IContainer& c, const Tag& tag, std::uint32_t& v) {
  c.Get(tag, v);
}
inline void SerializeInt64(const IContainer& c, const Tag& tag, std::int64_t& v) {
  c.Get(tag, v);
}
inline void SerializeWString(const IContainer& c, const Tag& tag, std::wstring& v) {
  c.Get(tag, v);
}

template <class Int>
void FillUInt32Array(IArray& array, const std::vector<Int>& values) {
  for (std::uint32_t i = 0; i < values.size(); ++i)
    array.Put(i, static_cast<std::int32_t>(values[i]));
}

template <class Int>
void SerializeUInt32Array(IContainer& container, const Tag& tag, const std::vector<Int>& values) {
  auto array = container.CreateArray(tag, static_cast<std::uint32_t>(values.size()));
  FillUInt32Array(*array, values);
}

void SerializeWStringArray(IContainer& container, const Tag& tag,
                           const std::vector<std::wstring>& values);

// Each record is written by Write(record, container) into its own child
// container of the array.
template <class Record, class Writer>
void SerializeObjectArray(IContainer& container, const Tag& tag,
                          const std::vector<std::shared_ptr<Record>>& records, Writer&& write) {
  auto array = container.CreateArray(tag, static_cast<std::uint32_t>(records.size()));
  for (std::uint32_t i = 0; i < records.size(); ++i) write(*records[i], *array->CreateContainer(i));
}

}  // namespace cctool::Serialization
