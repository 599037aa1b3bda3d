/*
 * Answers one imported module's name, function count and function list at whichever document path
 * the object was built with, so the same code serves a memory image and a file.
 */
#include "tool/system_audit/ioc/terms/imported_module.h"

#include "tool/system_audit/logger.h"

namespace system_audit::ioc::terms {

namespace {
constexpr std::wstring_view kModuleSuffixes[] = {
    L"/Name",
    L"/NumberOfFunctions",
    L"/ImportedFunctions/string",
};
}  // namespace

std::wstring imported_module::name() const { return path_; }

term_value imported_module::attribute(const std::wstring& path) const {
  switch (find_path_under(path, path_, kModuleSuffixes).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(module_name_);
    case 1:
      // The count comes from the functions added so far, imports by ordinal included, not from a
      // header field.
      return make_uint32_value(static_cast<std::uint32_t>(functions_.size()));
    case 2:
      return make_text_list_value(functions_);
    default:
      throw_unknown_attribute();
  }
}

bool imported_module::exists(const std::wstring& path) const {
  if (find_path_under(path, path_, kModuleSuffixes)) return true;
  logger().stream(200) << kind_ << " unsupported search path: " << path;
  return false;
}

}  // namespace system_audit::ioc::terms
