// The BIOS texts of the system information term.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/system_info_records.h"

namespace system_audit::ioc::terms {

class bios_info_item : public term {
 public:
  explicit bios_info_item(system_audit::bios_info bios) : bios_(std::move(bios)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::bios_info bios_;  // the vendor is kept but not answered
};

}  // namespace system_audit::ioc::terms
