// A network or HTTP activity of a process as the kill-chain store recorded it.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/network_activity.h"

namespace system_audit::ioc::terms {

class network_item : public term {
 public:
  explicit network_item(system_audit::network_activity record) : record_(std::move(record)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::network_activity record_;
};

}  // namespace system_audit::ioc::terms
