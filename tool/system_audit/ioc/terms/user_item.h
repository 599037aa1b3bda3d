// A user account or group of the host.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/user_enumerator.h"

namespace system_audit::ioc::terms {

// Keeps its own record from construction on, so the list the account came from may be released
// while the item is still in use.
class user_item : public term {
 public:
  explicit user_item(const system_audit::user_account& record) : record_(record) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::user_account record_;
};

}  // namespace system_audit::ioc::terms
