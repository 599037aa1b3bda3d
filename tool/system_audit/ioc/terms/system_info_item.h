// The host's system information, with its BIOS texts and network adapters as
// nested terms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/system_info_records.h"

namespace system_audit::ioc::terms {

class system_info_item : public term {
 public:
  explicit system_info_item(const system_audit::system_info& info) : info_(info) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  // One bios_info_item, or one network_info_item per adapter.
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

 private:
  system_audit::system_info info_;
};

}  // namespace system_audit::ioc::terms
