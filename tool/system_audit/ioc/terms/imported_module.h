// One imported module of a PE image with the functions imported from it: of
// an image in a process's memory section, and (as `file_pe_import`) of a
// file's PE information.
#pragma once

#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

class imported_module : public term {
 public:
  explicit imported_module(std::wstring module_name)
      : imported_module(L"ProcessItem/SectionList/MemorySection/PEInfo/ImportedModules/Module",
                        "imported_module", std::move(module_name)) {}
  // Appends an imported function (a name, or "module:ordinal" for an import by ordinal).
  void add_function(std::wstring function) { functions_.push_back(std::move(function)); }
  const std::wstring& module_name() const { return module_name_; }
  const std::vector<std::wstring>& functions() const { return functions_; }

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  // Any other path is logged as unsupported, led by the kind's name.
  bool exists(const std::wstring& path) const override;

 protected:
  // The same module at another document path, logged under another kind.
  imported_module(const wchar_t* path, const char* kind, std::wstring module_name)
      : path_(path), kind_(kind), module_name_(std::move(module_name)) {}

 private:
  const wchar_t* path_;
  const char* kind_;
  std::wstring module_name_;
  std::vector<std::wstring> functions_;
};

}  // namespace system_audit::ioc::terms
