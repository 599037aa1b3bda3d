// One network adapter of the system information term, with its addresses as
// nested IP terms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/system_info_records.h"

namespace system_audit::ioc::terms {

class network_info_item : public term {
 public:
  explicit network_info_item(system_audit::network_adapter_info adapter)
      : adapter_(std::move(adapter)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  // One ip_info_item per address pair.
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

 private:
  system_audit::network_adapter_info adapter_;
};

}  // namespace system_audit::ioc::terms
