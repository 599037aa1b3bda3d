// One imported module of the PE image in a process's memory section, with the
// functions imported from it.
#pragma once

#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

class imported_module : public term {
 public:
  explicit imported_module(std::wstring module_name) : module_name_(std::move(module_name)) {}
  // Appends an imported function (a name, or "module:ordinal" for an import by ordinal).
  void add_function(std::wstring function) { functions_.push_back(std::move(function)); }
  const std::wstring& module_name() const { return module_name_; }

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  // Any other path is logged as unsupported.
  bool exists(const std::wstring& path) const override;

 private:
  std::wstring module_name_;
  std::vector<std::wstring> functions_;
};

}  // namespace system_audit::ioc::terms
