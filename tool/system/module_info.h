// The version-resource texts and numbers of a module file, read by path or
// from a version block the caller read through its own handle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace winapi {

struct module_info {
  std::uint64_t file_version = 0;  // most significant 32 bits first, as VS_FIXEDFILEINFO
  std::uint64_t product_version = 0;
  std::wstring product_name;  // default: the file name
  std::wstring company_name;
  std::wstring file_version_string = L"0.0.0.0";
  std::wstring product_version_string = L"0.0.0.0";
  std::wstring file_description;
  std::wstring original_filename;
};

// Given an open handle, the version block and its size; an empty block when
// the file has none.
using version_reader = std::function<std::vector<std::uint8_t>(HANDLE)>;

class module_info_provider {
 public:
  // GetFileVersionInfoSizeW/GetFileVersionInfoW of the path; raises
  // error::win32exception when the file has no version information or cannot
  // be read. A missing text keeps its default.
  static module_info get_module_info(const std::wstring& path);
  // The block the reader returns for the handle; a missing block leaves the
  // texts at their defaults.
  static module_info get_module_info(HANDLE file, const std::wstring& path,
                                     const version_reader& reader);
  // The record of a block already read.
  static module_info from_block(const std::vector<std::uint8_t>& block, const std::wstring& path);
};

}  // namespace winapi
