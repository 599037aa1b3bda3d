// A TCP or UDP endpoint with its owning process.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/port_enumerator.h"

namespace system_audit::ioc::terms {

class port_item : public term {
 public:
  explicit port_item(const system_audit::port_entry& record) : record_(record) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::port_entry record_;
};

}  // namespace system_audit::ioc::terms
