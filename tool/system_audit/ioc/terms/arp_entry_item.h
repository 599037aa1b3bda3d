// An entry of the ARP cache.
#pragma once

#include <string>

#include "tool/system_audit/arp_cache_enumerator.h"
#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

// Serves one ARP cache record as a term. The constructor copies the record, so the term keeps no
// reference to its argument, and no method changes the copy.
class arp_entry_item : public term {
 public:
  explicit arp_entry_item(const system_audit::arp_cache_entry& record) : record_(record) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::arp_cache_entry record_;
};

}  // namespace system_audit::ioc::terms
