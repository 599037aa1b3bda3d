// What the service reads of a .NET module file a monitored process loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VELTA {

struct DotNetModuleFileData {
  std::wstring catalog_hint;  // a bare catalog file name, or empty
  bool sensor_hint = false;   // the sensor's hash attribute was used
  std::vector<std::uint8_t> md5;
  std::vector<std::uint8_t> sha256;
};

// "X:\..." with no ".." and no stream name: the only module paths the service
// opens (a report names any path its writer likes).
bool IsLocalDrivePath(const std::wstring& path);
// The catalog file name of a "$CI.CATALOGHINT" value (u16 ignored, u16 length,
// the name's bytes); none unless it is a bare file name, since the file's
// owner writes the attribute and the name is joined to the catalog folder.
std::optional<std::wstring> CatalogHintName(const std::vector<std::uint8_t>& value);
// The two attributes of a local module file, opened for FILE_READ_EA only.
DotNetModuleFileData ReadDotNetModuleFile(const std::wstring& path);

}  // namespace VELTA
