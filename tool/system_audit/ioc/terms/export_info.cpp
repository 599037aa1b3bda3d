/*
 * Answers the export directory of a PE image below a document path chosen at construction.
 * `attribute` and `exists` split a path into that prefix and a suffix from one table, which lets a
 * subclass serve the same values elsewhere.
 */
#include "tool/system_audit/ioc/terms/export_info.h"

#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {
// The suffixes begin with the slash because the prefix ends without one. Their order gives the
// case labels.
constexpr std::wstring_view kExportSuffixes[] = {
    L"/ExportedFunctions/string", L"/DllName",       L"/ExportsTimeStamp",
    L"/NumberOfFunctions",        L"/NumberOfNames",
};
}  // namespace

std::wstring export_info::name() const { return path_; }

term_value export_info::attribute(const std::wstring& path) const {
  switch (find_path_under(path, path_, kExportSuffixes).value_or(~std::size_t{0})) {
    case 0:
      return make_text_list_value(functions_);
    case 1:
      return make_text_value(dll_name_);
    case 2:
      // Through the FILETIME form, as every item time is.
      return make_int64_value(
          convertor::filetime_to_unix_time(convertor::unix_time_to_filetime(time_stamp_)));
    case 3:
      // The directory's own count, which need not equal the size of `functions_`.
      return make_uint32_value(number_of_functions_);
    case 4:
      return make_uint32_value(number_of_names_);
    default:
      throw_unknown_attribute();
  }
}

bool export_info::exists(const std::wstring& path) const {
  return find_path_under(path, path_, kExportSuffixes).has_value();
}

}  // namespace system_audit::ioc::terms
