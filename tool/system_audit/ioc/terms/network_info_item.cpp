/*
 * Presents one network adapter record as attributes and its address pairs as nested terms. Simple
 * values and the server and gateway lists are answered straight from the stored record, while
 * addresses are reached through subterms, which builds a new term for each pair on request. The
 * object keeps no state besides the record.
 */
#include "tool/system_audit/ioc/terms/network_info_item.h"

#include <exception>

#include "tool/system_audit/ioc/terms/ip_info_item.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc::terms {

namespace {

constexpr std::wstring_view kAdapterPaths[] = {
    L"SystemInfoItem/networkArray/networkInfo/MAC",
    L"SystemInfoItem/networkArray/networkInfo/adapter",
    L"SystemInfoItem/networkArray/networkInfo/description",
    L"SystemInfoItem/networkArray/networkInfo/dhcpLeaseExpires",
    L"SystemInfoItem/networkArray/networkInfo/dhcpLeaseObtained",
    L"SystemInfoItem/networkArray/networkInfo/dhcpServerArray/dhcpServer",
    L"SystemInfoItem/networkArray/networkInfo/ipGatewayArray/ipGateway",
};

// Kept out of the table above: this path leads to nested terms and has no value of its own, so
// exists is false for it.
constexpr const wchar_t kIpInfoPath[] = L"SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo";

}  // namespace

std::wstring network_info_item::name() const { return L"SystemInfoItem/networkArray/networkInfo"; }

term_value network_info_item::attribute(const std::wstring& path) const {
  switch (find_path(path, kAdapterPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(adapter_.mac);
    case 1:
      return make_text_value(adapter_.adapter);
    case 2:
      return make_text_value(adapter_.description);
    case 3:
      // Both lease times are handed on as stored, with no time conversion here.
      return make_int64_value(adapter_.lease_expires);
    case 4:
      return make_int64_value(adapter_.lease_obtained);
    case 5:
      return make_text_list_value(adapter_.dhcp_servers);
    case 6:
      return make_text_list_value(adapter_.gateways);
    default:
      throw_unknown_attribute();
  }
}

bool network_info_item::exists(const std::wstring& path) const {
  return find_path(path, kAdapterPaths).has_value();
}

std::vector<std::wstring> network_info_item::subterm_paths() const { return {kIpInfoPath}; }

std::vector<std::shared_ptr<term>> network_info_item::subterms(const std::wstring& path) const {
  std::vector<std::shared_ptr<term>> terms;
  if (!same_path(path, kIpInfoPath)) return terms;
  // An exception part of the way through is logged and the terms built before it are still
  // returned, so the caller sees a shorter list.
  try {
    for (const auto& [address, mask] : adapter_.addresses)
      terms.push_back(std::make_shared<ip_info_item>(address, mask));
  } catch (const std::exception& e) {
    logger().stream(200) << "network_info_item::subterms: Unable to enumerate '" << path << "', "
                         << e.what();
  }
  return terms;
}

}  // namespace system_audit::ioc::terms
