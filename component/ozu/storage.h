// Framework storage nodes: a tree of named children and values, opened over a
// stream by a storage factory. The JSON factory gives read-only storages over
// a framework JSON document.
#pragma once

#include <cstdint>
#include <string>

#include "component/ozu/io.h"
#include "component/ozu/object.h"
#include "component/ozu/text.h"

namespace ozu {

struct IStorage : IObject {
  static constexpr iid_t kIid = 0x3B6E0D52u;
  // 0x8000004C when there is no child of that name, 0x8000005D when the name
  // holds a value rather than a node.
  virtual result_t GetChild(const char* name, IStorage** out) = 0;
  // 0x80000045 on a read-only storage.
  virtual result_t CreateChild(const char* name, IStorage** out) = 0;
  // A value of an object node by name, as a variant; 0x8000004C when absent,
  // 0x8000005D when the name holds a node.
  virtual result_t GetValue(const char* name, text::Variant* out) = 0;
  // A value of an array node by position; 0x8000005E past the end,
  // 0x8000005D on an object node or when the element is a node.
  virtual result_t GetValueByIndex(std::uint32_t index, text::Variant* out) = 0;
  // Elements of an array node, members of an object node.
  virtual result_t GetValuesCount(std::uint32_t* count) = 0;
  // The name of the member at `index` of an object node (UTF-8).
  virtual result_t GetName(std::uint32_t index, std::string* name) = 0;
  // Nothing to write for a read-only storage.
  virtual result_t Flush() = 0;

 protected:
  ~IStorage() = default;
};

namespace storage {
inline constexpr std::uint32_t kModeReadOnly = 1;
}  // namespace storage

struct IStorageFactory : IObject {
  static constexpr iid_t kIid = 0x2D52630Au;
  // Reads the whole stream from its current position. Only kModeReadOnly is
  // served (0x80000042 otherwise); text that is not one JSON value gives the
  // parser's code (0x80000059 for syntax and nesting).
  virtual result_t OpenStorage(IIO* io, std::uint32_t mode, IStorage** out) = 0;

 protected:
  ~IStorageFactory() = default;
};

namespace json {
// The JSON storage factory, as a framework object with one reference.
result_t CreateStorageFactory(IObject** out);
}  // namespace json

}  // namespace ozu
