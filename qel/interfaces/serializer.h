// The binary serializer of the "qv_service" module: a record encoded from its
// descriptor and decoded into one. The encoding is in binary_encoding.md.
#pragma once

#include <cstdint>

#include "component/ozu/memory.h"
#include "component/ozu/serialization.h"

namespace ozu {

struct IBinarySerializer : IObject {
  static constexpr iid_t kIid = 0x239FC1DBu;
  // Encodes the record into a block from `allocator` (null: the process heap),
  // which the caller frees through the same allocator.
  virtual result_t Serialize(const void* record, const SerObjDescriptor* descriptor,
                             IAllocator* allocator, void** buffer, std::uint32_t* size) = 0;
  // Decodes into a record the caller constructed. Malformed bytes give
  // 0x80000040; the record may then hold part of what was read.
  virtual result_t Deserialize(const void* data, std::uint32_t size,
                               const SerObjDescriptor* descriptor, void* record) = 0;

 protected:
  ~IBinarySerializer() = default;
};

}  // namespace ozu
