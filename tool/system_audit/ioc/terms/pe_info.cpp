/*
 * Holds what was read from the headers of an image mapped into a process and answers it as
 * attributes and nested terms. While the image is read, add_export and add_import are called once
 * for each function and group them under a single export term and one term per module. Queries
 * then turn the raw header numbers into texts and hand out the collected terms.
 */
#include "tool/system_audit/ioc/terms/pe_info.h"

#include <algorithm>

#include "tool/system/path_pattern.h"
#include "tool/system_audit/ioc/terms/file_pe_items.h"

namespace system_audit::ioc::terms {

namespace {

constexpr std::wstring_view kPeInfoPaths[] = {
    L"ProcessItem/SectionList/MemorySection/PEInfo/Type",
    L"ProcessItem/SectionList/MemorySection/PEInfo/Subsystem",
    L"ProcessItem/SectionList/MemorySection/PEInfo/BaseAddress",
    L"ProcessItem/SectionList/MemorySection/PEInfo/PETimeStamp",
};

constexpr std::wstring_view kPeInfoSubterms[] = {
    L"ProcessItem/SectionList/MemorySection/PEInfo/ImportedModules/Module",
    L"ProcessItem/SectionList/MemorySection/PEInfo/Exports",
};

// Subsystem values 1 to 16; the two tables differ at 8 and 16 and in their
// text for the rest.
constexpr const wchar_t* kSubsystems[17] = {
    nullptr,      L"Native",         L"Windows_GUI",     L"Windows_CUI",
    nullptr,      L"OS2_CUI",        nullptr,            L"POSIX_CUI",
    nullptr,      L"Windows_CE_GUI", L"EFI_Application", L"EFI_Boot_Service_Driver",
    L"EFI_Runtime_Driver", L"EFI_ROM", L"XBOX",          nullptr,
    nullptr,
};

// The DLL bit is tested first, as a DLL normally carries the executable bit too: 0x2102 has both
// 0x2000 and 0x0002 and must read "Dll", while 0x0102 reads "Executable".
std::wstring image_type_text(std::uint32_t characteristics) {
  if (characteristics & 0x2000u) return L"Dll";
  if (characteristics & 0x0002u) return L"Executable";
  if (characteristics & 0x1000u) return L"System";
  return L"Unknown";
}

}  // namespace

std::wstring memory_subsystem_text(std::uint32_t subsystem) {
  if (subsystem == 8) return L"Native_Windows";
  if (subsystem == 16) return L"Windows_Boot_Application";
  // The bound is checked before the table is read, and a null entry counts as unknown: 3 gives
  // "Windows_CUI", while 4 and 17 fall through to the last line.
  if (subsystem < 17 && kSubsystems[subsystem]) return kSubsystems[subsystem];
  return L"Subsytem_Unknown";
}

std::wstring file_subsystem_text(std::uint32_t subsystem) {
  // Values 8 and 16 are handled ahead of the shared table, whose entries for them are null.
  if (subsystem == 8) return L"Native_Win9x_Driver";
  if (subsystem == 16) return L"Undefined";
  if (subsystem < 17 && kSubsystems[subsystem]) return kSubsystems[subsystem];
  return L"Unknown";
}

pe_info::pe_info(std::uint64_t base_address, std::uint32_t time_stamp, std::uint32_t subsystem,
                 std::uint32_t characteristics, const std::wstring& module_path)
    : base_address_(base_address),
      time_stamp_(time_stamp),
      subsystem_(subsystem),
      characteristics_(characteristics) {
  std::wstring file_name, extension;
  tool::split_path(module_path, nullptr, nullptr, &file_name, &extension);
  module_name_ = file_name + L"." + extension;
}

void pe_info::add_export(const std::wstring& function, std::uint32_t ordinal,
                         std::uint32_t number_of_functions, std::uint32_t number_of_names,
                         std::uint32_t time_stamp) {
  // The directory's numbers are taken from the first call only; later calls add just their
  // function.
  if (!exports_) {
    exports_ = std::make_shared<export_info>(module_name_, number_of_functions, number_of_names,
                                             time_stamp);
  }
  // An export without a name is listed as its ordinal in decimal, such as "12".
  exports_->add_function(function.empty() ? std::to_wstring(ordinal) : function);
}

void pe_info::add_import(const std::wstring& module, const std::wstring& function,
                         std::uint32_t ordinal) {
  std::wstring text = function.empty() ? module + L":" + std::to_wstring(ordinal) : function;
  // The exact comparison makes "KERNEL32.dll" and "kernel32.dll" two terms. A new module goes in
  // at the end, which keeps first-seen order, and the iterator returned by insert is used because
  // growing the vector invalidates the old one.
  auto it = std::find_if(imported_modules_.begin(), imported_modules_.end(),
                         [&](const auto& m) { return m->module_name() == module; });
  if (it == imported_modules_.end())
    it = imported_modules_.insert(it, std::make_shared<imported_module>(module));
  (*it)->add_function(std::move(text));
}

std::wstring pe_info::name() const { return L"ProcessItem/SectionList/MemorySection/PEInfo"; }

term_value pe_info::attribute(const std::wstring& path) const {
  switch (find_path(path, kPeInfoPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(image_type_text(characteristics_));
    case 1:
      return make_text_value(memory_subsystem_text(subsystem_));
    case 2:
      return make_uint64_value(base_address_);
    case 3:
      return make_int64_value(pe_time_stamp_value(time_stamp_));
    default:
      throw_unknown_attribute();
  }
}

bool pe_info::exists(const std::wstring& path) const {
  return find_path(path, kPeInfoPaths).has_value();
}

std::vector<std::wstring> pe_info::subterm_paths() const {
  return {std::begin(kPeInfoSubterms), std::end(kPeInfoSubterms)};
}

std::vector<std::shared_ptr<term>> pe_info::subterms(const std::wstring& path) const {
  switch (find_path(path, kPeInfoSubterms).value_or(~std::size_t{0})) {
    case 0:
      return {imported_modules_.begin(), imported_modules_.end()};
    case 1:
      // No export term exists until add_export has run, and a null pointer must not go into the
      // list.
      if (exports_) return {exports_};
      return {};
    default:
      return {};
  }
}

}  // namespace system_audit::ioc::terms
