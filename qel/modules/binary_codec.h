// The record encoding of the binary serializer (see
// qel/interfaces/binary_encoding.md), driven by a record's descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/ozu/result_code.h"
#include "component/ozu/serialization.h"

namespace qel::codec {

// 0x80000043 for a field kind the encoding does not carry.
ozu::result_t Encode(const void* record, const ozu::SerObjDescriptor* descriptor,
                     std::vector<std::uint8_t>* out);
// 0x80000040 for malformed bytes (see the encoding); the record may then hold
// what was read before the fault.
ozu::result_t Decode(const std::uint8_t* data, std::size_t size,
                     const ozu::SerObjDescriptor* descriptor, void* record);

}  // namespace qel::codec
