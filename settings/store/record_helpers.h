// Helpers of the serializers for fields that hold a nested record or a vector
// of records: open the child container or array, loop over the elements and
// hand each child to the record's own writer or reader. The writer and the
// reader are passed in, so one helper serves every form (plain, full,
// effective, policy). Errors of the container and of the record's writer or
// reader reach the caller unchanged; child handles are released on every way
// out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace VELTA::Settings {

using RecordContainer = cctool::Serialization::IContainer;
using RecordArray = cctool::Serialization::IArray;

// write(const R&, IContainer&) for element i into child i of the array.
template <class R, class Writer>
void WriteRecordElements(RecordArray& array, const std::vector<std::shared_ptr<R>>& records,
                         Writer&& write) {
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    auto child = array.CreateContainer(i);
    write(records[i] ? *records[i] : R(), *child);
  }
}

template <class R, class Writer>
void WriteRecordArray(RecordContainer& container, const cctool::Serialization::Tag& tag,
                      const std::vector<std::shared_ptr<R>>& records, Writer&& write) {
  auto array = container.CreateArray(tag, static_cast<std::uint32_t>(records.size()));
  WriteRecordElements(*array, records, write);
}

template <class R, class Writer>
void WriteRecordArrayAt(RecordArray& outer, std::uint32_t index,
                        const std::vector<std::shared_ptr<R>>& records, Writer&& write) {
  auto array = outer.CreateArray(index, static_cast<std::uint32_t>(records.size()));
  WriteRecordElements(*array, records, write);
}

template <class R, class Writer>
void WriteRecord(RecordContainer& container, const cctool::Serialization::Tag& tag, const R& record,
                 Writer&& write) {
  auto child = container.CreateContainer(tag);
  write(record, *child);
}

// read(R&, const IContainer&).
template <class R, class Reader>
void ReadRecord(const RecordContainer& container, const cctool::Serialization::Tag& tag, R& record,
                Reader&& read) {
  auto child = container.GetContainer(tag);
  read(record, *child);
}

template <class R, class Reader>
void ReadRecordAt(const RecordArray& array, std::uint32_t index, R& record, Reader&& read) {
  auto child = array.GetContainer(index);
  read(record, *child);
}

// Elements 0 to Size - 1 into a fresh vector that replaces the target only
// when every element was read, so a malformed element leaves it unchanged.
template <class R, class Reader>
void ReadRecordArray(const RecordContainer& container, const cctool::Serialization::Tag& tag,
                     std::vector<std::shared_ptr<R>>& records, Reader&& read) {
  auto array = container.GetArray(tag);
  std::vector<std::shared_ptr<R>> fresh;
  const std::uint32_t count = array->Size();
  fresh.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto record = std::make_shared<R>();
    ReadRecordAt(*array, i, *record, read);
    fresh.push_back(std::move(record));
  }
  records.swap(fresh);
}

}  // namespace VELTA::Settings
