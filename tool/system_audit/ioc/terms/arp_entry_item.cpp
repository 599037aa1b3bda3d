/*
 * Answers the four document paths of an ARP cache entry as texts. `attribute` and `exists` search
 * the same table, so a path is known to both or to neither.
 */
#include "tool/system_audit/ioc/terms/arp_entry_item.h"

namespace system_audit::ioc::terms {

namespace {

// The index here is the case label in `attribute`; move an entry and its case must move too.
constexpr std::wstring_view kArpPaths[] = {
    L"ArpEntryItem/IPv4Address",
    L"ArpEntryItem/PhysicalAddress",
    L"ArpEntryItem/Interface",
    L"ArpEntryItem/CacheType",
};

}  // namespace

std::wstring arp_entry_item::name() const {
  return L"ArpEntryItem";
}

term_value arp_entry_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kArpPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(r.ipv4_address);
    case 1:
      return make_text_value(r.physical_address_text);
    case 2:
      return make_text_value(r.interface_text);
    case 3:
      return make_text_value(arp_type_name(r.type));
    default:
      throw_unknown_attribute();
  }
}

bool arp_entry_item::exists(const std::wstring& path) const {
  return find_path(path, kArpPaths).has_value();
}

}  // namespace system_audit::ioc::terms
