/*
 * Presents a stored snapshot of host information in two ways: single values by attribute path, and
 * nested terms for the BIOS and the network adapters. The two kinds of path are kept apart, in a
 * table for attribute() and exists() and in two constants for subterm_paths() and subterms().
 * Nested terms are built from the snapshot on request and are not kept.
 */
#include "tool/system_audit/ioc/terms/system_info_item.h"

#include <exception>

#include "tool/system_audit/ioc/terms/bios_info_item.h"
#include "tool/system_audit/ioc/terms/network_info_item.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc::terms {

namespace {

// Listed in the order of the case numbers in attribute(), so both must change together.
constexpr std::wstring_view kSystemInfoPaths[] = {
    L"SystemInfoItem/hostname",      L"SystemInfoItem/domain",
    L"SystemInfoItem/machine",       L"SystemInfoItem/user",
    L"SystemInfoItem/OS",            L"SystemInfoItem/OSBitness",
    L"SystemInfoItem/buildNumber",   L"SystemInfoItem/patchLevel",
    L"SystemInfoItem/productID",     L"SystemInfoItem/productName",
    L"SystemInfoItem/regOrg",        L"SystemInfoItem/regOwner",
    L"SystemInfoItem/procType",      L"SystemInfoItem/processor",
    L"SystemInfoItem/directory",     L"SystemInfoItem/timezoneStandard",
    L"SystemInfoItem/timezoneDST",   L"SystemInfoItem/MAC",
    L"SystemInfoItem/totalphysical", L"SystemInfoItem/availphysical",
    L"SystemInfoItem/date",          L"SystemInfoItem/installDate",
    L"SystemInfoItem/uptime",
};

// Shared by subterm_paths() and subterms(), so that a path which is announced is also one that can
// be expanded.
constexpr wchar_t kBiosTermPath[] = L"SystemInfoItem/biosInfo";
constexpr wchar_t kAdapterTermPath[] = L"SystemInfoItem/networkArray/networkInfo";

}  // namespace

std::wstring system_info_item::name() const { return L"SystemInfoItem"; }

term_value system_info_item::attribute(const std::wstring& path) const {
  const auto& i = info_;
  switch (find_path(path, kSystemInfoPaths).value_or(~std::size_t{0})) {
    case 0: return make_text_value(i.host_name);
    case 1: return make_text_value(i.domain);
    case 2: return make_text_value(i.machine);
    case 3: return make_text_value(i.user);
    case 4: return make_text_value(i.os);
    case 5: return make_text_value(i.is_64bit_os ? L"64-bit" : L"32-bit");
    case 6: return make_text_value(std::to_wstring(i.build_number));
    case 7: return make_text_value(L"");
    case 8: return make_text_value(i.product_id);
    case 9: return make_text_value(i.product_name);
    case 10: return make_text_value(i.registered_organization);
    case 11: return make_text_value(i.registered_owner);
    case 12: return make_text_value(i.current_type);
    case 13: return make_text_value(i.processor);
    case 14: return make_text_value(i.directory);
    case 15: return make_text_value(i.time_zone_standard_name);
    case 16: return make_text_value(i.time_zone_daylight_name);
    // Only the first adapter's address is given here; the rest are reached through the nested
    // adapter terms. The empty check is needed because front() on an empty vector is undefined.
    case 17: return make_text_value(i.adapters.empty() ? std::wstring() : i.adapters.front().mac);
    case 18: return make_uint64_value(i.total_physical_memory);
    case 19: return make_uint64_value(i.available_physical_memory);
    case 20: return make_int64_value(i.date);
    case 21: return make_int64_value(static_cast<std::int64_t>(i.install_date));
    case 22: return make_int64_value(i.uptime);
    default: throw_unknown_attribute();
  }
}

bool system_info_item::exists(const std::wstring& path) const {
  // Covers attribute paths only; the two nested-term paths are not in this table.
  return find_path(path, kSystemInfoPaths).has_value();
}

std::vector<std::wstring> system_info_item::subterm_paths() const {
  return {kBiosTermPath, kAdapterTermPath};
}

// Each call creates new term objects. An unknown path, or a host without adapters for the adapter
// path, gives an empty list rather than an error.
std::vector<std::shared_ptr<term>> system_info_item::subterms(const std::wstring& path) const {
  std::vector<std::shared_ptr<term>> terms;
  try {
    if (same_path(path, kBiosTermPath)) {
      terms.push_back(std::make_shared<bios_info_item>(info_.bios));
    } else if (same_path(path, kAdapterTermPath)) {
      for (const auto& adapter : info_.adapters)
        terms.push_back(std::make_shared<network_info_item>(adapter));
    }
  } catch (const std::exception& e) {
    // A failure is logged and not passed on, so the caller gets the terms added before it: if the
    // third adapter fails, the first two are still returned.
    logger().stream(200) << "system_info_item::subterms: Unable to enumerate '" << path << "', "
                         << e.what();
  }
  return terms;
}

}  // namespace system_audit::ioc::terms
