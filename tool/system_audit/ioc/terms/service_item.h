// A service or driver with its configuration and state.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/service_enumerator.h"

namespace system_audit::ioc::terms {

class service_item : public term {
 public:
  explicit service_item(const system_audit::service_entry& record) : record_(record) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::service_entry record_;
};

}  // namespace system_audit::ioc::terms
