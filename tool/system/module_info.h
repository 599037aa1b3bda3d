// The version-resource texts and numbers of a module file, read by path or
// from a version block the caller read through its own handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace winapi {

// A fresh record: no version information, both numbers 0, every text empty.
struct module_info {
  bool no_version_information = true;  // GetFileVersionInfoSizeW answered 0
  std::uint64_t file_version = 0;      // most significant 32 bits first, as VS_FIXEDFILEINFO
  std::uint64_t product_version = 0;
  std::wstring file_name;  // name and extension of the path
  std::wstring folder;     // up to and including the last '\' or '/'; empty without one
  std::wstring product_name;
  std::wstring company_name;
  std::wstring file_version_string;
  std::wstring product_version_string;
  std::wstring file_description;
  std::wstring original_filename;
};

// One entry of "\VarFileInfo\Translation".
struct version_translation {
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
};

// Given an open handle, the version block and its size; an empty block when
// the file has none.
using version_reader = std::function<std::vector<std::uint8_t>(HANDLE)>;

class module_info_provider {
 public:
  // The record of the path's version resource. A file without one (or one
  // that cannot be asked: GetFileVersionInfoSizeW answers 0) is no failure:
  // its record has the flag set, its file name and folder, and empty texts,
  // and the thread's last error stays the one of that answer. A failing
  // GetFileVersionInfoW or version query raises error::win32exception.
  static std::shared_ptr<module_info> get_module_info(const std::wstring& path);
  // The version fields of `record` from a block obtained by GetFileVersionInfoW
  // or taken from a loaded module's resource: the numbers of "\", then the
  // texts of the first translation; without a translation the product name
  // is the file name and both version texts "0.0.0.0".
  static void read_version_info(const void* block, module_info& record);
  // "\StringFileInfo\<lang><cp>\<key>": its text up to the NUL, `fallback`
  // when the block has no such value (1813); other failures raise
  // error::win32exception "Unable to query resource value".
  static std::wstring query_string_value(const void* block, version_translation translation,
                                         const std::wstring& key, const std::wstring& fallback);

  // The block the reader returns for the handle, as from_block.
  static module_info get_module_info(HANDLE file, const std::wstring& path,
                                     const version_reader& reader);
  // The record of a block already read; an empty block gives the texts of a
  // block without translation (product name = file name, "0.0.0.0").
  static module_info from_block(const std::vector<std::uint8_t>& block, const std::wstring& path);
};

}  // namespace winapi
