// One visited URL of a browser's history.
#pragma once

#include <string>

#include "tool/system_audit/browser_history_enumerator.h"
#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

// Holds its own record, set at construction and not changed by any method, so the constructor's
// argument need not outlive the item.
class url_history_item : public term {
 public:
  explicit url_history_item(const system_audit::url_history_record& record) : record_(record) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::url_history_record record_;
};

}  // namespace system_audit::ioc::terms
