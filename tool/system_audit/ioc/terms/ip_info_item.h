// One IP address of a network adapter, with its subnet mask.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

class ip_info_item : public term {
 public:
  ip_info_item(std::wstring ip_address, std::wstring subnet_mask)
      : ip_address_(std::move(ip_address)), subnet_mask_(std::move(subnet_mask)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  std::wstring ip_address_;
  std::wstring subnet_mask_;
};

}  // namespace system_audit::ioc::terms
