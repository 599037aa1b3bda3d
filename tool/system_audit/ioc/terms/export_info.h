// The export directory of a PE image: of an image in a process's memory
// section, and (as `file_pe_export`) of a file's PE information.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

class export_info : public term {
 public:
  // `time_stamp` is the directory's time stamp in seconds since 1970.
  export_info(std::wstring dll_name, std::uint32_t number_of_functions,
              std::uint32_t number_of_names, std::uint32_t time_stamp)
      : export_info(L"ProcessItem/SectionList/MemorySection/PEInfo/Exports", std::move(dll_name),
                    number_of_functions, number_of_names, time_stamp) {}
  // Appends an exported name.
  void add_function(std::wstring function) { functions_.push_back(std::move(function)); }
  const std::vector<std::wstring>& functions() const { return functions_; }

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 protected:
  // The same directory at another document path.
  export_info(const wchar_t* path, std::wstring dll_name, std::uint32_t number_of_functions,
              std::uint32_t number_of_names, std::uint32_t time_stamp)
      : path_(path),
        dll_name_(std::move(dll_name)),
        number_of_functions_(number_of_functions),
        number_of_names_(number_of_names),
        time_stamp_(time_stamp) {}

 private:
  const wchar_t* path_;
  std::wstring dll_name_;
  std::uint32_t number_of_functions_;
  std::uint32_t number_of_names_;
  std::uint32_t time_stamp_;
  std::vector<std::wstring> functions_;
};

}  // namespace system_audit::ioc::terms
