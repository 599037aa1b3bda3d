/*
 * Describes one allocation of a process's memory. The constructor takes the first region and
 * hashes the mapped file, later regions then add their size and protection bits, and PE images are
 * attached as nested terms. Attribute reads only format what was gathered by then, so a section
 * has to be filled before it is queried.
 */
#include "tool/system_audit/ioc/terms/memory_section.h"

#include "tool/system/wow64.h"
#include "tool/trustee_provider/hash_provider.h"

namespace system_audit::ioc::terms {

namespace {

constexpr std::wstring_view kSectionAttributePaths[] = {
    L"ProcessItem/SectionList/MemorySection/Name",
    L"ProcessItem/SectionList/MemorySection/Mapped",
    L"ProcessItem/SectionList/MemorySection/RegionStart",
    L"ProcessItem/SectionList/MemorySection/RegionSize",
    L"ProcessItem/SectionList/MemorySection/Protection",
    L"ProcessItem/SectionList/MemorySection/Md5sum",
    L"ProcessItem/SectionList/MemorySection/Sha256sum",
};

constexpr const wchar_t kPeInfoPath[] = L"ProcessItem/SectionList/MemorySection/PEInfo";

}  // namespace

// Names follow the table's order, joined by a space, so 0x104 gives "READWRITE GUARD" and 0 gives
// an empty text. A merged section passes the union of its regions' bits: 0x02 and 0x20 together
// read "READONLY EXECUTE_READ".
std::wstring protection_text(std::uint32_t protection) {
  const struct {
    std::uint32_t bit;
    const wchar_t* name;
  } bits[] = {
      {0x02, L"READONLY"},          {0x01, L"NOACCESS"},          {0x04, L"READWRITE"},
      {0x08, L"WRITECOPY"},         {0x10, L"EXECUTE"},           {0x20, L"EXECUTE_READ"},
      {0x40, L"EXECUTE_READWRITE"}, {0x80, L"EXECUTE_WRITECOPY"}, {0x100, L"GUARD"},
      {0x200, L"NOCACHE"},          {0x400, L"WRITECOMBINE"},     {0x80000000u, L"REVERT_TO_FILE_MAP"},
  };
  std::wstring text;
  for (const auto& b : bits) {
    if (!(protection & b.bit)) continue;
    if (!text.empty()) text += L' ';
    text += b.name;
  }
  return text;
}

memory_section::memory_section(const memory_region& first, std::wstring name)
    : first_(first), name_(std::move(name)), region_size_(first.size), protection_(first.protection) {
  // A section without a file name has nothing to hash, and both hash texts stay empty.
  if (name_.empty()) return;
  // A mapped system file is hashed from the real system folder.
  winapi::wow64_fs_redirection_guard redirection;
  const auto provider = tool::crypt::get_hash_provider();
  md5_ = provider->file_md5(name_);
  sha256_ = provider->file_sha256(name_);
}

void memory_section::add_region(std::uint64_t base_address, std::uint64_t size,
                                std::uint32_t state, std::uint32_t protection,
                                std::uint32_t type) {
  memory_region region;
  region.base_address = base_address;
  // Not passed in, since the caller merges only regions that share the first one's allocation.
  region.allocation_base = first_.allocation_base;
  region.size = size;
  region.state = state;
  region.protection = protection;
  region.type = type;
  regions_.push_back(region);
  region_size_ += size;
  protection_ |= protection;
}

std::wstring memory_section::name() const { return L"ProcessItem/SectionList/MemorySection"; }

term_value memory_section::attribute(const std::wstring& path) const {
  switch (find_path(path, kSectionAttributePaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(name_);
    case 1:
      // Tells whether a PE image was attached, not whether a file name is known.
      return make_text_value(pe_infos_.empty() ? L"false" : L"true");
    case 2:
      // The start of the whole allocation, which is also the key by which the walk merges regions.
      return make_uint64_value(first_.allocation_base);
    case 3:
      return make_uint64_value(region_size_);
    case 4:
      return make_text_value(protection_text(protection_));
    case 5:
      return make_text_value(md5_);
    case 6:
      return make_text_value(sha256_);
    default:
      throw_unknown_attribute();
  }
}

bool memory_section::exists(const std::wstring& path) const {
  return find_path(path, kSectionAttributePaths).has_value();
}

std::vector<std::wstring> memory_section::subterm_paths() const { return {kPeInfoPath}; }

std::vector<std::shared_ptr<term>> memory_section::subterms(const std::wstring& path) const {
  if (!same_path(path, kPeInfoPath)) return {};
  // The iterator pair copies the pointers as base-class ones; the images themselves stay shared.
  return {pe_infos_.begin(), pe_infos_.end()};
}

}  // namespace system_audit::ioc::terms
