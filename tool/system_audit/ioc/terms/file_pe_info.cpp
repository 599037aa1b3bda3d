/*
 * Answers path queries about one PE file. The two path tables map a query to an index, and that
 * index picks the case that reads the member. Plain values come from attribute, which throws on an
 * unknown path, while nested terms come from subterms, which returns an empty list instead.
 * Callers can test a path first with exists.
 */
#include "tool/system_audit/ioc/terms/file_pe_info.h"

#include <stdexcept>

#include "tool/system_audit/ioc/terms/pe_info.h"

namespace system_audit::ioc::terms {

namespace {

// The order is tied to the case numbers in attribute: a path inserted in the middle shifts every
// later case.
constexpr std::wstring_view kFilePeInfoPaths[] = {
    L"FileItem/PEInfo/Type",
    L"FileItem/PEInfo/Subsystem",
    L"FileItem/PEInfo/BaseAddress",
    L"FileItem/PEInfo/PETimeStamp",
    L"FileItem/PEInfo/ExtraneousBytes",
    L"FileItem/PEInfo/Sections/NumberOfSections",
    L"FileItem/PEInfo/Sections/ActualNumberOfSections",
    L"FileItem/PEInfo/DetectedAnomalies/string",
};

constexpr std::wstring_view kFilePeInfoSubterms[] = {
    L"FileItem/PEInfo/DigitalSignature",
    L"FileItem/PEInfo/Sections/Section",
    L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem",
    L"FileItem/PEInfo/Exports",
    L"FileItem/PEInfo/ImportedModules/Module",
};

template <class T>
std::vector<std::shared_ptr<term>> as_terms(const std::vector<std::shared_ptr<T>>& list) {
  return {list.begin(), list.end()};
}

// A null pointer becomes an empty list, so a missing signature or export table is not handed out
// as a null term.
template <class T>
std::vector<std::shared_ptr<term>> one_or_none(const std::shared_ptr<T>& item) {
  if (item) return {item};
  return {};
}

}  // namespace

std::wstring file_pe_info::name() const { return L"FileItem/PEInfo"; }

term_value file_pe_info::attribute(const std::wstring& path) const {
  switch (find_path(path, kFilePeInfoPaths).value_or(~std::size_t{0})) {
    case 0:
      // 0x2000 is the DLL bit of the PE file header: 0x2102 gives Dll, 0x0102 gives Executable.
      return make_text_value((characteristics_ & 0x2000u) ? L"Dll" : L"Executable");
    case 1:
      return make_text_value(file_subsystem_text(subsystem_));
    case 2:
      return make_uint64_value(image_base_);
    case 3:
      return make_int64_value(pe_time_stamp_value(time_stamp_));
    case 4:
      return make_uint64_value(extraneous_bytes_);
    case 5:
      // Counts the sections added to this object, so it is 0 when none were added; the next case
      // reports a number that is set separately.
      return make_uint32_value(static_cast<std::uint32_t>(sections_.size()));
    case 6:
      return make_uint32_value(actual_number_of_sections_);
    case 7:
      return make_text_list_value(anomalies_);
    default:
      throw std::invalid_argument("file_pe attribute does not exist");
  }
}

bool file_pe_info::exists(const std::wstring& path) const {
  return find_path(path, kFilePeInfoPaths).has_value();
}

std::vector<std::wstring> file_pe_info::subterm_paths() const {
  return {std::begin(kFilePeInfoSubterms), std::end(kFilePeInfoSubterms)};
}

std::vector<std::shared_ptr<term>> file_pe_info::subterms(const std::wstring& path) const {
  switch (find_path(path, kFilePeInfoSubterms).value_or(~std::size_t{0})) {
    case 0:
      return one_or_none(signature_);
    case 1:
      return as_terms(sections_);
    case 2:
      return as_terms(resources_);
    case 3:
      return as_terms(versions_);
    case 4:
      return one_or_none(exports_);
    case 5:
      return as_terms(imports_);
    default:
      return {};
  }
}

}  // namespace system_audit::ioc::terms
