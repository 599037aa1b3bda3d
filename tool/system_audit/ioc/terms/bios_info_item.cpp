/*
 * Answers the two BIOS texts by document path, with one table behind both `attribute` and
 * `exists`.
 */
#include "tool/system_audit/ioc/terms/bios_info_item.h"

namespace system_audit::ioc::terms {

namespace {

constexpr std::wstring_view kBiosPaths[] = {
    L"SystemInfoItem/biosInfo/biosDate",
    L"SystemInfoItem/biosInfo/biosVersion",
};

}  // namespace

std::wstring bios_info_item::name() const { return L"SystemInfoItem/biosInfo"; }

term_value bios_info_item::attribute(const std::wstring& path) const {
  // The case labels are positions in the table. A path not found becomes the largest index, which
  // has no case, and raises.
  switch (find_path(path, kBiosPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(bios_.bios_date);
    case 1:
      return make_text_value(bios_.bios_version);
    default:
      throw_unknown_attribute();
  }
}

bool bios_info_item::exists(const std::wstring& path) const {
  return find_path(path, kBiosPaths).has_value();
}

}  // namespace system_audit::ioc::terms
