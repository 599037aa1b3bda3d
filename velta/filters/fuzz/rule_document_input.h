// The rule document of a filter harness: the input written to the data
// folder of the harness's own host root, with the filters schema beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace VELTA::BL::fuzzing {

// (document path, schema path) of the input written as `name`; none when it
// cannot be written. Odd sizes give no schema, so that the reader itself sees
// what a schema would have refused.
inline std::optional<std::pair<std::wstring, std::wstring>> WriteRuleDocument(
    const std::wstring& name, const std::uint8_t* data, std::size_t size) {
  static platform::testing::ScopedHostRoot root;
  static const bool prepared = [] {
    platform::fs::CreateDirectories(L"C:\\Data");
    std::ifstream in(FILTERS_SCHEMA, std::ios::binary);
    const std::string schema((std::istreambuf_iterator<char>(in)), {});
    platform::fs::WriteFileBytes(L"C:\\Data\\filters.xsd", schema.data(), schema.size());
    return true;
  }();
  (void)prepared;
  const std::wstring path = L"C:\\Data\\" + name;
  if (platform::fs::WriteFileBytes(path, data, size) != ERROR_SUCCESS) return std::nullopt;
  return std::make_pair(path,
                        size % 2 == 0 ? std::wstring(L"C:\\Data\\filters.xsd") : std::wstring());
}

}  // namespace VELTA::BL::fuzzing
