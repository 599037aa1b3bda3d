/*
 * Answers the attributes of one recorded network activity by looking the path up in a table and
 * switching on the index found. The record is set at construction and only read afterwards.
 */
#include "tool/system_audit/ioc/terms/network_item.h"

#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {

// The position here is the case number in attribute, counted across the rows: "Network/DNS" is
// index 4 and answers the DNS name. A new path needs a case at the same index.
constexpr std::wstring_view kNetworkTermPaths[] = {
    L"Network/process",     L"Network/path",      L"Network/pid",
    L"Network/upid",        L"Network/DNS",       L"Network/URI",
    L"Network/HTTP_Referr", L"Network/UserAgent", L"Network/CreationTime",
};

}  // namespace

std::wstring network_item::name() const {
  return L"Network";
}

term_value network_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kNetworkTermPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(r.process_name);
    case 1:
      return make_text_value(r.process_path);
    case 2:
      return make_uint32_value(r.pid);
    case 3:
      return make_uint64_value(r.upid);
    case 4:
      return make_text_value(r.dns_name);
    case 5:
      return make_text_value(r.uri);
    case 6:
      return make_text_value(r.http_referrer);
    case 7:
      return make_text_value(r.user_agent);
    case 8:
      // The record holds a FILETIME, while this attribute is answered as Unix time.
      return make_int64_value(convertor::filetime_to_unix_time(r.creation_time));
    default:
      throw_unknown_network_term();
  }
}

bool network_item::exists(const std::wstring& path) const {
  return find_path(path, kNetworkTermPaths).has_value();
}

}  // namespace system_audit::ioc::terms
