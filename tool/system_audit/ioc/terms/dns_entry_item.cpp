/*
 * Answers the document paths of one DNS record from the stored record. `exists` and `attribute`
 * share one path table, whose positions are the case labels, so an entry added in the middle
 * shifts the cases after it.
 */
#include "tool/system_audit/ioc/terms/dns_entry_item.h"

namespace system_audit::ioc::terms {

namespace {

constexpr std::wstring_view kDnsPaths[] = {
    L"DnsEntryItem/Host",
    L"DnsEntryItem/RecordName",
    L"DnsEntryItem/RecordType",
    L"DnsEntryItem/TimeToLive",
    L"DnsEntryItem/DataLength",
    L"DnsEntryItem/Flags",
    L"DnsEntryItem/RecordData/Host",
    L"DnsEntryItem/RecordData/IPv4Address",
};

}  // namespace

std::wstring dns_entry_item::name() const {
  return L"DnsEntryItem";
}

term_value dns_entry_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kDnsPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(r.host);
    case 1:
      return make_text_value(r.record_name);
    case 2:
      // Type and section are answered as names, so an indicator has to give them as text, not as
      // numbers.
      return make_text_value(dns_record_type_name(r.record_type));
    case 3:
      return make_uint32_value(r.time_to_live);
    case 4:
      return make_uint32_value(r.data_length);
    case 5:
      return make_text_value(dns_section_name(r.flags));
    case 6:
      // The host inside the record's data, a field apart from the `host` of case 0.
      return make_text_value(r.host_data);
    case 7:
      return make_text_value(r.ipv4_address);
    default:
      throw_unknown_attribute();
  }
}

bool dns_entry_item::exists(const std::wstring& path) const {
  return find_path(path, kDnsPaths).has_value();
}

}  // namespace system_audit::ioc::terms
