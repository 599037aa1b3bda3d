// The file of the cloud client's key-value store: "KVS1", then records of u32
// key length, key, u32 value length, value (little-endian). An empty file is
// an empty store. Links nothing.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace qel::kvs_file {

using Bytes = std::vector<std::uint8_t>;

// The entries of a file (a key given twice keeps its last value); false
// when the tag is wrong or a length runs past the bytes left.
bool Parse(const Bytes& file, std::map<Bytes, Bytes>* out);
// The file of the entries, in key order.
Bytes Write(const std::map<Bytes, Bytes>& entries);

}  // namespace qel::kvs_file
