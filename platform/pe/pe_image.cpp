/*
 * Finds a resource inside a PE image by following offsets from the DOS header to the section table
 * and then down the resource tree. ReadHeaders collects the data directories and sections,
 * RvaToOffset turns loaded addresses into file offsets, and FindLanguageLevel descends through
 * type and name to the list of languages. The public lookups differ only in how they pick from
 * that list; ReadResourceData then copies the bytes out. No state is kept, so each lookup parses
 * the headers again.
 */
#include "platform/pe/pe_image.h"

#include <algorithm>
#include <cstring>

namespace platform::pe {

namespace {

constexpr std::size_t kMaxSections = 96;
// A larger recorded directory count is cut to this value, whereas too many sections make
// ReadHeaders refuse the image.
constexpr std::size_t kMaxDirectories = 16;

// Builds the value byte by byte, so the result does not depend on the host's byte order or on
// alignment. *value is left as it was when the read fails.
template <class T>
bool ReadLe(const ImageReader& image, std::uint64_t offset, T* value) {
  std::uint8_t bytes[sizeof(T)];
  if (!image.Read(offset, bytes, sizeof(T))) return false;
  std::uint64_t v = 0;
  // Runs from the last byte to the first, since the last is the most significant: the bytes 4D 5A
  // give 0x5A4D.
  for (std::size_t i = sizeof(T); i-- > 0;) v = v << 8 | bytes[i];
  *value = static_cast<T>(v);
  return true;
}

// Both fields use their high bit as a flag. In name it marks a string name instead of a numeric
// id; in offset it marks a further directory instead of a data entry.
struct DirectoryEntry {
  std::uint32_t name;
  std::uint32_t offset;
};

// The entries of one resource directory, at `offset` within the resource
// section of `size` bytes starting at file offset `base`.
std::optional<std::vector<DirectoryEntry>> ReadDirectory(const ImageReader& image,
                                                         std::uint64_t base, std::uint32_t size,
                                                         std::uint32_t offset) {
  std::uint16_t named = 0, ids = 0;
  // The directory header is 16 bytes, with the counts of named and numeric entries at 12 and 14.
  // The sum is formed in 64 bits so that a large offset cannot wrap past the check.
  if (std::uint64_t{offset} + 16 > size || !ReadLe(image, base + offset + 12, &named) ||
      !ReadLe(image, base + offset + 14, &ids))
    return std::nullopt;
  const std::uint64_t count = std::uint64_t{named} + ids;
  // Checked before the vector is allocated, so the entry count is bounded by the section's size.
  // At offset 0, three entries need 16 + 3 * 8 = 40 bytes.
  if (std::uint64_t{offset} + 16 + count * 8 > size) return std::nullopt;
  std::vector<DirectoryEntry> entries(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = base + offset + 16 + i * 8;
    if (!ReadLe(image, at, &entries[i].name) || !ReadLe(image, at + 4, &entries[i].offset))
      return std::nullopt;
  }
  return entries;
}

}  // namespace

bool MemoryImageReader::Read(std::uint64_t offset, void* out, std::size_t n) const {
  // Subtracting from the size, after offset is known not to exceed it, avoids the overflow that
  // offset + n could have.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

std::optional<PeHeaders> ReadHeaders(const ImageReader& image) {
  std::uint16_t mz = 0;
  std::uint32_t pe_offset = 0, signature = 0;
  // The checks run left to right: the "MZ" mark, the header offset stored at 0x3C, then the "PE"
  // signature with its two zero bytes at that offset.
  if (!ReadLe(image, 0, &mz) || mz != 0x5A4D || !ReadLe(image, 0x3C, &pe_offset) ||
      !ReadLe(image, pe_offset, &signature) || signature != 0x00004550)
    return std::nullopt;
  const std::uint64_t file_header = std::uint64_t{pe_offset} + 4;
  PeHeaders headers;
  std::uint16_t section_count = 0, optional_size = 0, magic = 0;
  if (!ReadLe(image, file_header, &headers.machine) ||
      !ReadLe(image, file_header + 2, &section_count) ||
      !ReadLe(image, file_header + 16, &optional_size))
    return std::nullopt;
  const std::uint64_t optional = file_header + 20;
  if (!ReadLe(image, optional, &magic)) return std::nullopt;
  std::uint64_t count_at;
  // The magic selects the layout. PE32+ has wider address fields, which moves the directory count
  // from offset 92 to 108.
  if (magic == 0x10B) {
    count_at = 92;
  } else if (magic == 0x20B) {
    headers.pe32_plus = true;
    count_at = 108;
  } else {
    return std::nullopt;
  }
  std::uint32_t directory_count = 0;
  if (count_at + 4 > optional_size || !ReadLe(image, optional + count_at, &directory_count))
    return std::nullopt;
  // The directory table must lie inside the optional header it belongs to.
  const std::uint64_t directories = std::min<std::uint64_t>(directory_count, kMaxDirectories);
  // With 16 directories a PE32+ optional header needs at least 108 + 4 + 128 = 240 bytes.
  if (count_at + 4 + directories * 8 > optional_size) return std::nullopt;
  for (std::uint64_t i = 0; i < directories; ++i) {
    DataDirectory d;
    if (!ReadLe(image, optional + count_at + 4 + i * 8, &d.rva) ||
        !ReadLe(image, optional + count_at + 8 + i * 8, &d.size))
      return std::nullopt;
    headers.directories.push_back(d);
  }
  if (section_count > kMaxSections) return std::nullopt;
  // The section table starts where the recorded optional header size ends, not after the last
  // directory that was read.
  const std::uint64_t sections = optional + optional_size;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = sections + i * 40;
    Section s;
    if (!ReadLe(image, at + 8, &s.virtual_size) || !ReadLe(image, at + 12, &s.virtual_address) ||
        !ReadLe(image, at + 16, &s.raw_size) || !ReadLe(image, at + 20, &s.raw_offset))
      return std::nullopt;
    headers.sections.push_back(s);
  }
  return headers;
}

std::optional<std::uint64_t> RvaToOffset(const PeHeaders& headers, std::uint32_t rva,
                                         std::uint32_t size) {
  for (const Section& s : headers.sections) {
    const std::uint64_t start = s.virtual_address;
    // Only bytes the file holds count: the part of the section past its raw
    // data is zero-filled by the loader and not in the file.
    const std::uint64_t in_file = s.raw_size;
    // The whole range must fit. For a section at 0x1000 with 0x200 raw bytes, 0x20 bytes at 0x11F0
    // would end at 0x1210 and do not match, even though they start inside.
    if (rva < start || std::uint64_t{rva} + size > start + in_file) continue;
    // With raw_offset 0x400 and a section at 0x1000, rva 0x1010 gives 0x410. The result is not
    // compared with the file's length; that is left to the caller or to the read that follows.
    return std::uint64_t{s.raw_offset} + (rva - start);
  }
  return std::nullopt;
}

namespace {

// The resource tree's root and the language directory of one type and name.
struct LanguageLevel {
  std::uint64_t base = 0;
  std::uint32_t root_size = 0;
  std::vector<DirectoryEntry> entries;
};

ResourceStatus FindLanguageLevel(const ImageReader& image, const PeHeaders& headers,
                                 std::uint32_t type, std::uint32_t name, LanguageLevel* level_out) {
  // The count is checked before indexing because an image may record fewer than three directories.
  if (headers.directories.size() <= IMAGE_DIRECTORY_ENTRY_RESOURCE)
    return ResourceStatus::kNoResource;
  const DataDirectory root = headers.directories[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  if (root.rva == 0 || root.size == 0) return ResourceStatus::kNoResource;
  const auto base = RvaToOffset(headers, root.rva, root.size);
  // The section table may promise more bytes than the file has, so the tree's range is also held
  // against the image size.
  if (!base || *base + root.size > image.size()) return ResourceStatus::kMalformed;

  // Two fixed levels (type, name) lead to the languages: no loop can revisit a
  // directory.
  std::uint32_t offset = 0;
  const std::uint32_t wanted[2] = {type, name};
  for (int level = 0; level < 2; ++level) {
    const auto entries = ReadDirectory(image, *base, root.size, offset);
    if (!entries) return ResourceStatus::kMalformed;
    const DirectoryEntry* found = nullptr;
    for (const auto& e : *entries) {
      const bool is_id = !(e.name & 0x80000000u);
      // A wanted name of 0 takes the first entry, be it numeric or named. Type has no such
      // wildcard: there 0 matches only a numeric id of 0.
      if ((level > 0 && wanted[level] == 0) || (is_id && e.name == wanted[level])) {
        found = &e;
        break;
      }
    }
    if (!found) return ResourceStatus::kNoResource;
    // An entry at the type or name level must lead to another directory; one that points straight
    // at data is damage, not absence.
    if (!(found->offset & 0x80000000u)) return ResourceStatus::kMalformed;
    offset = found->offset & 0x7FFFFFFFu;
  }
  auto entries = ReadDirectory(image, *base, root.size, offset);
  if (!entries) return ResourceStatus::kMalformed;
  // An empty language list ends here, which is what lets FindResourceLanguage take the front entry
  // without a check.
  if (entries->empty()) return ResourceStatus::kNoResource;
  level_out->base = *base;
  level_out->root_size = root.size;
  level_out->entries = std::move(*entries);
  return ResourceStatus::kFound;
}

ResourceStatus ReadResourceData(const ImageReader& image, const PeHeaders& headers,
                                const LanguageLevel& level, std::uint32_t offset,
                                std::vector<std::uint8_t>* data) {
  // A language entry names a data entry, never another directory.
  if (offset & 0x80000000u) return ResourceStatus::kMalformed;
  std::uint32_t data_rva = 0, data_size = 0;
  // The data entry sits inside the tree and is addressed from its base, but the address it holds
  // is an RVA and has to go through the section table.
  if (std::uint64_t{offset} + 16 > level.root_size ||
      !ReadLe(image, level.base + offset, &data_rva) ||
      !ReadLe(image, level.base + offset + 4, &data_size))
    return ResourceStatus::kMalformed;
  // Tested before the resize, so a damaged size cannot ask for gigabytes of memory.
  if (data_size > kMaxResourceSize) return ResourceStatus::kMalformed;
  const auto data_offset = RvaToOffset(headers, data_rva, data_size);
  if (!data_offset) return ResourceStatus::kMalformed;
  // If the read below fails, the vector has already been resized, so its contents mean something
  // only with kFound.
  data->resize(data_size);
  if (!image.Read(*data_offset, data->data(), data_size)) return ResourceStatus::kMalformed;
  return ResourceStatus::kFound;
}

}  // namespace

ResourceStatus FindResourceLanguage(const ImageReader& image, std::uint32_t type,
                                    std::uint32_t name, std::span<const std::uint32_t> preferred,
                                    std::vector<std::uint8_t>* data) {
  const auto headers = ReadHeaders(image);
  if (!headers) return ResourceStatus::kNotPe;
  LanguageLevel level;
  const ResourceStatus status = FindLanguageLevel(image, *headers, type, name, &level);
  if (status != ResourceStatus::kFound) return status;
  const DirectoryEntry* chosen = &level.entries.front();
  // The preferences form the outer loop so that their order wins over directory order: with
  // {0x0407, 0x0409} and a directory listing 0x0409 first, 0x0407 is chosen.
  for (const std::uint32_t language : preferred) {
    const auto it = std::find_if(level.entries.begin(), level.entries.end(),
                                 [&](const DirectoryEntry& e) { return e.name == language; });
    if (it != level.entries.end()) {
      chosen = &*it;
      break;
    }
  }
  return ReadResourceData(image, *headers, level, chosen->offset, data);
}

ResourceStatus FindResource(const ImageReader& image, std::uint32_t type, std::uint32_t name,
                            std::uint32_t language, std::vector<std::uint8_t>* data) {
  // Only language 0 falls back to the first entry. A specific language that is not listed ends in
  // kNoResource.
  if (language == 0) return FindResourceLanguage(image, type, name, {}, data);
  const auto headers = ReadHeaders(image);
  if (!headers) return ResourceStatus::kNotPe;
  LanguageLevel level;
  const ResourceStatus status = FindLanguageLevel(image, *headers, type, name, &level);
  if (status != ResourceStatus::kFound) return status;
  for (const auto& e : level.entries)
    if (e.name == language) return ReadResourceData(image, *headers, level, e.offset, data);
  return ResourceStatus::kNoResource;
}

std::vector<std::uint32_t> ResourceLanguages(const ImageReader& image, std::uint32_t type,
                                             std::uint32_t name) {
  std::vector<std::uint32_t> languages;
  const auto headers = ReadHeaders(image);
  LanguageLevel level;
  // The header test must come first, since the second operand dereferences headers.
  if (!headers || FindLanguageLevel(image, *headers, type, name, &level) != ResourceStatus::kFound)
    return languages;
  for (const auto& e : level.entries) languages.push_back(e.name);
  return languages;
}

}  // namespace platform::pe
