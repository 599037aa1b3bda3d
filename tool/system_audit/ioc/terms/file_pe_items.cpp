/*
 * Implements the leaf terms below a PE information term: sections, resources, version blocks and
 * the digital signature. Each kind has a table of full paths, and the index found there selects
 * the member to return, through a switch or, for versions, a parallel array. Unknown paths make
 * attribute throw, while exists logs them and returns false. Two free functions turn raw header
 * numbers into the reported time and text.
 */
#include "tool/system_audit/ioc/terms/file_pe_items.h"

#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc::terms {

namespace {

// The position of a path here is its case number in file_pe_section::attribute, so both must
// change together. The resource and signature tables work the same way.
constexpr std::wstring_view kSectionPaths[] = {
    L"FileItem/PEInfo/Sections/Section/DetectedCharacteristics",
    L"FileItem/PEInfo/Sections/Section/Name",
    L"FileItem/PEInfo/Sections/Section/SizeInBytes",
    L"FileItem/PEInfo/Sections/Section/Type",
};

constexpr std::wstring_view kResourcePaths[] = {
    L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem/Data",
    L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem/Language",
    L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem/Name",
    L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem/Size",
    L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem/Type",
};

constexpr std::wstring_view kVersionPaths[] = {
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/Comments",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/CompanyName",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/FileDescription",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/FileVersion",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/InternalName",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/Language",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/LegalCopyright",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/LegalTrademarks",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/OriginalFilename",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/PrivateBuild",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/ProductName",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/ProductVersion",
    L"FileItem/PEInfo/VersionInfoList/VersionInfoItem/SpecialBuild",
};
// The texts array in file_pe_version::attribute has 13 entries in this same order. The check stops
// the build when a path is added or removed here, as a reminder to change that array too; it does
// not notice a changed order.
static_assert(std::size(kVersionPaths) == 13);

constexpr std::wstring_view kSignaturePaths[] = {
    L"FileItem/PEInfo/DigitalSignature/CertificateIssuer",
    L"FileItem/PEInfo/DigitalSignature/CertificateSubject",
    L"FileItem/PEInfo/DigitalSignature/Description",
    L"FileItem/PEInfo/DigitalSignature/SignatureExists",
    L"FileItem/PEInfo/DigitalSignature/SignatureVerified",
};

// The largest size_t matches no case label, so a path that is not found lands in the default
// branch.
constexpr std::size_t kNoPath = ~std::size_t{0};

// `exists` of the kinds that log the paths they do not answer.
bool exists_or_log(const std::wstring& path, std::span<const std::wstring_view> paths,
                   const char* message) {
  // True means only that the path is known to this kind of term; the value behind it may still be
  // empty.
  if (find_path(path, paths)) return true;
  logger().stream(200) << message << path;
  return false;
}

// Flags are reported as the words true and false, so a comparison against them is a text
// comparison.
term_value bool_text(bool value) { return make_text_value(value ? L"true" : L"false"); }

}  // namespace

std::int64_t pe_time_stamp_value(std::uint32_t time_stamp) {
  // The stamp, in seconds since 1970, goes to FILETIME and back, so the result follows the
  // convertor's rules and not a plain cast.
  return convertor::filetime_to_unix_time(convertor::unix_time_to_filetime(time_stamp));
}

// Lists the known flags in a fixed order, separated by spaces: 0x60000020 gives "Code Execute
// Read" and 0xC0000040 gives "Read Write". Bits not tested here are dropped without a trace, so
// 0x00000040 alone gives "None".
std::wstring section_characteristics_text(std::uint32_t characteristics) {
  std::wstring text;
  if (characteristics & 0x00000020u) text = L"Code";
  const struct {
    std::uint32_t bit;
    const wchar_t* name;
  } bits[] = {{0x20000000u, L"Execute"}, {0x40000000u, L"Read"}, {0x80000000u, L"Write"}};
  for (const auto& b : bits) {
    if (!(characteristics & b.bit)) continue;
    // Code may be absent, so the space is added only after an earlier word; otherwise the text
    // could start with a blank.
    if (!text.empty()) text += L' ';
    text += b.name;
  }
  return text.empty() ? L"None" : text;
}

std::wstring file_pe_section::name() const { return L"FileItem/PEInfo/Sections/Section"; }

term_value file_pe_section::attribute(const std::wstring& path) const {
  switch (find_path(path, kSectionPaths).value_or(kNoPath)) {
    case 0:
      return make_text_value(section_characteristics_text(characteristics_));
    case 1:
      return make_text_value(name_);
    case 2:
      return make_uint32_value(size_);
    case 3:
      // Only kind 1 has a name of its own; every other value reads as None.
      return make_text_value(kind_ == 1 ? L"Resource" : L"None");
    default:
      throw_unknown_attribute();
  }
}

bool file_pe_section::exists(const std::wstring& path) const {
  return exists_or_log(path, kSectionPaths, "file_pe_section unsupported search path: ");
}

// Size is the count of raw bytes, taken before encoding, so it is smaller than the length of the
// Base64 text in Data for any non-empty resource. Empty data gives size 0. The count is narrowed
// to 32 bits, so only the low 32 bits of a larger one would remain.
file_pe_resource::file_pe_resource(std::wstring name, std::wstring type, std::wstring language,
                                   const std::vector<std::uint8_t>& data)
    : name_(std::move(name)),
      type_(std::move(type)),
      language_(std::move(language)),
      size_(static_cast<std::uint32_t>(data.size())),
      data_(convertor::to_base64_wstring(data)) {}

std::wstring file_pe_resource::name() const {
  return L"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem";
}

term_value file_pe_resource::attribute(const std::wstring& path) const {
  switch (find_path(path, kResourcePaths).value_or(kNoPath)) {
    case 0:
      return make_text_value(data_);
    case 1:
      return make_text_value(language_);
    case 2:
      return make_text_value(name_);
    case 3:
      return make_uint32_value(size_);
    case 4:
      return make_text_value(type_);
    default:
      throw_unknown_attribute();
  }
}

bool file_pe_resource::exists(const std::wstring& path) const {
  return exists_or_log(path, kResourcePaths, "file_pe_resource unsupported search path: ");
}

std::wstring file_pe_version::name() const {
  return L"FileItem/PEInfo/VersionInfoList/VersionInfoItem";
}

term_value file_pe_version::attribute(const std::wstring& path) const {
  // Pointers to the members, in the order of kVersionPaths, so no text is copied until one is
  // chosen. For example, the FileVersion path has index 3 and texts[3] is file_version.
  const std::wstring* texts[] = {
      &texts_.comments,          &texts_.company_name,      &texts_.file_description,
      &texts_.file_version,      &texts_.internal_name,     &texts_.language,
      &texts_.legal_copyright,   &texts_.legal_trademarks,  &texts_.original_filename,
      &texts_.private_build,     &texts_.product_name,      &texts_.product_version,
      &texts_.special_build,
  };
  const auto index = find_path(path, kVersionPaths);
  // Must leave the function when nothing was found, because the next line dereferences the index.
  if (!index) throw_unknown_attribute();
  return make_text_value(*texts[*index]);
}

bool file_pe_version::exists(const std::wstring& path) const {
  return exists_or_log(path, kVersionPaths, "file_pe_version unsupported search path: ");
}

std::wstring digital_signature::name() const { return L"FileItem/PEInfo/DigitalSignature"; }

// The issuer, subject and description are returned as stored, whatever the two flags say. A caller
// that cares whether the signature exists or was verified has to query those paths as well.
term_value digital_signature::attribute(const std::wstring& path) const {
  switch (find_path(path, kSignaturePaths).value_or(kNoPath)) {
    case 0:
      return make_text_value(certificate_issuer_);
    case 1:
      return make_text_value(certificate_subject_);
    case 2:
      return make_text_value(description_);
    case 3:
      return bool_text(signature_exists_);
    case 4:
      return bool_text(signature_verified_);
    default:
      throw_unknown_attribute();
  }
}

bool digital_signature::exists(const std::wstring& path) const {
  return exists_or_log(path, kSignaturePaths, "digital_signature unsupported search path: ");
}

}  // namespace system_audit::ioc::terms
