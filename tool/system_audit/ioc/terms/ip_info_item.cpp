/*
 * Answers an adapter address and its subnet mask as two text attributes, with a single path table
 * deciding both what exists and what can be read.
 */
#include "tool/system_audit/ioc/terms/ip_info_item.h"

namespace system_audit::ioc::terms {

namespace {
constexpr std::wstring_view kIpPaths[] = {
    L"SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo/ipAddress",
    L"SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo/subnetMask",
};
}  // namespace

std::wstring ip_info_item::name() const {
  return L"SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo";
}

term_value ip_info_item::attribute(const std::wstring& path) const {
  // A path not in the table becomes the largest index, which no case has, and so reaches the
  // default.
  switch (find_path(path, kIpPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(ip_address_);
    case 1:
      return make_text_value(subnet_mask_);
    default:
      throw_unknown_attribute();
  }
}

bool ip_info_item::exists(const std::wstring& path) const {
  return find_path(path, kIpPaths).has_value();
}

}  // namespace system_audit::ioc::terms
