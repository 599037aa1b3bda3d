// The PE information of an image mapped into a process: its headers' values,
// the modules it imports from and its export directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/export_info.h"
#include "tool/system_audit/ioc/terms/imported_module.h"

namespace system_audit::ioc::terms {

class pe_info : public term {
 public:
  pe_info(std::uint64_t base_address, std::uint32_t time_stamp, std::uint32_t subsystem,
          std::uint32_t characteristics, const std::wstring& module_path);

  // One exported function: its name, or the ordinal when it has none. The
  // first call makes the export term from the directory's numbers.
  void add_export(const std::wstring& function, std::uint32_t ordinal,
                  std::uint32_t number_of_functions, std::uint32_t number_of_names,
                  std::uint32_t time_stamp);
  // One imported function of `module` (compared exactly): its name, or
  // "module:ordinal" for an import by ordinal.
  void add_import(const std::wstring& module, const std::wstring& function,
                  std::uint32_t ordinal);
  const std::wstring& module_name() const { return module_name_; }

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

 private:
  std::uint64_t base_address_;
  std::uint32_t time_stamp_;
  std::uint32_t subsystem_;
  std::uint32_t characteristics_;
  std::wstring module_name_;
  std::vector<std::shared_ptr<imported_module>> imported_modules_;
  std::shared_ptr<export_info> exports_;
};

// The subsystem texts of a mapped image and of a file.
std::wstring memory_subsystem_text(std::uint32_t subsystem);
std::wstring file_subsystem_text(std::uint32_t subsystem);

}  // namespace system_audit::ioc::terms
