#include "tool/system_audit/ioc/pe_reader.h"

#include <algorithm>
#include <unordered_set>

#include "platform/base/text.h"

namespace system_audit::ioc {

namespace {

constexpr std::uint16_t kMz = 0x5A4D;
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::size_t kMaxDirectories = 16;
constexpr std::size_t kSectionHeaderSize = 40;
// Longest name read out of an image. Longer texts are treated as unreadable,
// so a section of bytes without a NUL costs each name at most this much.
constexpr std::size_t kMaxNameLength = 4096;

template <class T>
bool read_le(const platform::pe::ImageReader& bytes, std::uint64_t offset, T* value) {
  std::uint8_t raw[sizeof(T)];
  if (!bytes.Read(offset, raw, sizeof(T))) return false;
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = v << 8 | raw[i];
  *value = static_cast<T>(v);
  return true;
}

template <class T>
T read_or_zero(const platform::pe::ImageReader& bytes, std::uint64_t offset) {
  T value{};
  if (!read_le(bytes, offset, &value)) value = T{};
  return value;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

std::wstring widen_name(const std::string& text) {
  // Exported names are UTF-8; a name that is not reads in the ANSI code page.
  if (auto wide = platform::TryUtf8ToWide(text)) return *wide;
  return platform::AnsiToWide(text);
}

}  // namespace

pe_status pe_reader::read_headers() {
  headers_ = pe_headers{};
  std::uint16_t mz = 0;
  if (!read_le(bytes_, 0, &mz) || mz != kMz) return pe_status::not_mz;
  std::uint32_t nt_offset = 0, signature = 0;
  if (!read_le(bytes_, 0x3C, &nt_offset) || !read_le(bytes_, nt_offset, &signature) ||
      signature != kPeSignature)
    return pe_status::bad_signature;
  const std::uint64_t file_header = std::uint64_t{nt_offset} + 4;
  pe_headers h;
  h.machine = read_or_zero<std::uint16_t>(bytes_, file_header);
  h.number_of_sections = read_or_zero<std::uint16_t>(bytes_, file_header + 2);
  h.time_stamp = read_or_zero<std::uint32_t>(bytes_, file_header + 4);
  h.optional_header_size = read_or_zero<std::uint16_t>(bytes_, file_header + 16);
  h.characteristics = read_or_zero<std::uint16_t>(bytes_, file_header + 18);
  if (h.optional_header_size == 0) return pe_status::no_optional_header;

  const std::uint64_t optional = file_header + 20;
  h.pe32 = h.machine == kMachineI386;
  h.image_base = h.pe32 ? read_or_zero<std::uint32_t>(bytes_, optional + 28)
                        : read_or_zero<std::uint64_t>(bytes_, optional + 24);
  h.section_alignment = read_or_zero<std::uint32_t>(bytes_, optional + 32);
  h.size_of_image = read_or_zero<std::uint32_t>(bytes_, optional + 56);
  h.size_of_headers = read_or_zero<std::uint32_t>(bytes_, optional + 60);
  h.checksum = read_or_zero<std::uint32_t>(bytes_, optional + 64);
  h.subsystem = read_or_zero<std::uint16_t>(bytes_, optional + 68);
  const std::uint64_t count_at = h.pe32 ? 92 : 108;
  const std::uint32_t declared_directories =
      read_or_zero<std::uint32_t>(bytes_, optional + count_at);
  // Only directories inside the optional header count.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(declared_directories, kMaxDirectories);
       ++i) {
    const std::uint64_t at = count_at + 4 + i * 8;
    platform::pe::DataDirectory d;
    if (at + 8 > h.optional_header_size || !read_le(bytes_, optional + at, &d.rva) ||
        !read_le(bytes_, optional + at + 4, &d.size))
      break;
    h.directories.push_back(d);
  }
  h.optional_header_end = optional + h.optional_header_size;
  for (std::uint64_t i = 0; i < h.number_of_sections; ++i) {
    const std::uint64_t at = h.optional_header_end + i * kSectionHeaderSize;
    std::uint8_t raw[kSectionHeaderSize];
    if (!bytes_.Read(at, raw, sizeof(raw))) break;
    pe_section_header s;
    std::size_t length = 0;
    while (length < 8 && raw[length]) ++length;
    s.name = platform::AnsiToWide(std::string(reinterpret_cast<const char*>(raw), length));
    const auto u32 = [&](std::size_t o) {
      return static_cast<std::uint32_t>(raw[o] | raw[o + 1] << 8 | raw[o + 2] << 16 |
                                        std::uint32_t{raw[o + 3]} << 24);
    };
    s.virtual_size = u32(8);
    s.virtual_address = u32(12);
    s.raw_size = u32(16);
    s.raw_offset = u32(20);
    s.characteristics = u32(36);
    h.sections.push_back(std::move(s));
  }
  headers_ = std::move(h);
  return pe_status::ok;
}

platform::pe::DataDirectory pe_reader::directory(std::size_t index) const {
  if (index < headers_.directories.size()) return headers_.directories[index];
  return {};
}

std::optional<pe_reader::span> pe_reader::map(std::uint32_t address) const {
  for (const auto& s : headers_.sections) {
    const std::uint64_t start = s.virtual_address;
    const std::uint64_t extent =
        align_up(s.virtual_size ? s.virtual_size : s.raw_size, headers_.section_alignment);
    if (address < start || address >= start + extent) continue;
    const std::uint64_t into = address - start;
    span out;
    if (layout_ == layout::file) {
      if (into >= s.raw_size) return std::nullopt;  // the loader's zero fill: not in the file
      out.offset = std::uint64_t{s.raw_offset} + into;
      out.available = std::min<std::uint64_t>(extent - into, s.raw_size - into);
    } else {
      out.offset = address;
      out.available = extent - into;
    }
    const std::uint64_t size = bytes_.size();
    if (out.offset >= size) return std::nullopt;
    out.available = std::min(out.available, size - out.offset);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> pe_reader::read_name(std::uint32_t address) const {
  const auto at = map(address);
  if (!at) return std::nullopt;
  const std::uint64_t limit = std::min<std::uint64_t>(at->available, kMaxNameLength + 1);
  std::string text;
  char chunk[256];
  for (std::uint64_t done = 0; done < limit;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(chunk), limit - done));
    if (!bytes_.Read(at->offset + done, chunk, n)) return std::nullopt;
    const char* end = std::find(chunk, chunk + n, '\0');
    text.append(chunk, static_cast<std::size_t>(end - chunk));
    if (end != chunk + n) return text;
    done += n;
  }
  return std::nullopt;  // no end inside the section (or too long)
}

std::optional<pe_exports> pe_reader::exports() const {
  const auto dir = directory(0);
  if (dir.rva == 0) return std::nullopt;
  const auto at = map(dir.rva);
  if (!at || at->available < 40) return std::nullopt;
  const auto field = [&](std::uint64_t o) { return read_or_zero<std::uint32_t>(bytes_, at->offset + o); };
  pe_exports out;
  out.time_stamp = field(4);
  const std::uint32_t name = field(12);
  out.ordinal_base = field(16);
  out.number_of_functions = field(20);
  out.number_of_names = field(24);
  const std::uint32_t functions_at = field(28);
  const std::uint32_t names_at = field(32);
  const std::uint32_t ordinals_at = field(36);
  if (const auto text = read_name(name)) out.dll_name = widen_name(*text);

  // A declared count beyond its section ends at the section's end.
  std::uint64_t count = 0;
  if (const auto functions = map(functions_at))
    count = std::min<std::uint64_t>(out.number_of_functions, functions->available / 4);
  std::vector<std::optional<std::wstring>> names(count);
  const auto name_table = map(names_at);
  const auto ordinal_table = map(ordinals_at);
  if (name_table && ordinal_table && count > 0) {
    const std::uint64_t named = std::min<std::uint64_t>(
        {out.number_of_names, name_table->available / 4, ordinal_table->available / 2});
    for (std::uint64_t i = 0; i < named; ++i) {
      std::uint32_t name_rva = 0;
      std::uint16_t index = 0;
      if (!read_le(bytes_, name_table->offset + i * 4, &name_rva) ||
          !read_le(bytes_, ordinal_table->offset + i * 2, &index))
        break;
      if (index >= count || names[index]) continue;
      if (const auto text = read_name(name_rva)) names[index] = widen_name(*text);
    }
  }
  out.functions.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    pe_export_entry e;
    if (names[i]) e.name = std::move(*names[i]);
    e.ordinal = static_cast<std::uint32_t>(out.ordinal_base + i);
    out.functions.push_back(std::move(e));
  }
  return out;
}

std::vector<pe_import_module> pe_reader::imports() const {
  std::vector<pe_import_module> modules;
  const auto dir = directory(1);
  if (dir.rva == 0) return modules;
  const auto at = map(dir.rva);
  if (!at) return modules;
  const std::uint64_t width = headers_.pe32 ? 4 : 8;
  const std::uint64_t ordinal_flag = headers_.pe32 ? 0x80000000ull : 0x8000000000000000ull;
  for (std::uint64_t d = 0; d + 20 <= at->available; d += 20) {
    const std::uint64_t descriptor = at->offset + d;
    const std::uint32_t original_thunks = read_or_zero<std::uint32_t>(bytes_, descriptor);
    const std::uint32_t name = read_or_zero<std::uint32_t>(bytes_, descriptor + 12);
    const std::uint32_t first_thunks = read_or_zero<std::uint32_t>(bytes_, descriptor + 16);
    if (name == 0) break;
    const auto module_name = read_name(name);
    if (!module_name) break;
    pe_import_module module;
    module.module_name = platform::AnsiToWide(*module_name);
    const auto thunks = map(original_thunks ? original_thunks : first_thunks);
    bool ended = !thunks;
    if (thunks) {
      for (std::uint64_t t = 0; t + width <= thunks->available; t += width) {
        std::uint64_t value = 0;
        if (headers_.pe32) {
          value = read_or_zero<std::uint32_t>(bytes_, thunks->offset + t);
        } else {
          value = read_or_zero<std::uint64_t>(bytes_, thunks->offset + t);
        }
        if (value == 0) break;
        pe_import_entry entry;
        if (value & ordinal_flag) {
          entry.ordinal = static_cast<std::uint32_t>(value & 0xFFFF);
        } else {
          const auto function = read_name(static_cast<std::uint32_t>(value) + 2);
          if (!function) {
            ended = true;
            break;
          }
          entry.name = platform::AnsiToWide(*function);
        }
        module.functions.push_back(std::move(entry));
      }
    }
    modules.push_back(std::move(module));
    if (ended) break;
  }
  return modules;
}

std::vector<pe_resource> pe_reader::resources() const {
  std::vector<pe_resource> out;
  const auto dir = resource_directory();
  if (dir.rva == 0) return out;
  const auto root = map(dir.rva);
  if (!root) return out;
  const std::uint64_t base = root->offset;
  const std::uint64_t tree = root->available;
  std::uint64_t copied = 0;
  std::unordered_set<std::uint32_t> visited{0};

  struct entry {
    std::uint32_t name;
    std::uint32_t offset;
  };
  const auto read_directory = [&](std::uint32_t offset) {
    std::vector<entry> entries;
    std::uint16_t named = 0, ids = 0;
    if (std::uint64_t{offset} + 16 > tree || !read_le(bytes_, base + offset + 12, &named) ||
        !read_le(bytes_, base + offset + 14, &ids))
      return entries;
    const std::uint64_t count = std::uint64_t{named} + ids;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = std::uint64_t{offset} + 16 + i * 8;
      entry e{};
      if (at + 8 > tree || !read_le(bytes_, base + at, &e.name) ||
          !read_le(bytes_, base + at + 4, &e.offset))
        break;
      entries.push_back(e);
    }
    return entries;
  };
  const auto identify = [&](std::uint32_t name) {
    pe_resource_id id;
    if (!(name & 0x80000000u)) {
      id.id = name;
      return id;
    }
    id.named = true;
    const std::uint64_t at = name & 0x7FFFFFFFu;
    std::uint16_t length = 0;
    if (at + 2 > tree || !read_le(bytes_, base + at, &length) || at + 2 + 2ull * length > tree)
      return id;
    std::u16string text(length, u'\0');
    if (length && !bytes_.Read(base + at + 2, text.data(), 2ull * length)) return id;
    id.text = platform::FromUtf16(text);
    return id;
  };
  // A subdirectory entry not seen before.
  const auto enter = [&](const entry& e, std::uint32_t* offset) {
    if (!(e.offset & 0x80000000u)) return false;
    *offset = e.offset & 0x7FFFFFFFu;
    return visited.insert(*offset).second;
  };

  for (const entry& type_entry : read_directory(0)) {
    std::uint32_t names_at = 0;
    if (!enter(type_entry, &names_at)) continue;
    const pe_resource_id type = identify(type_entry.name);
    for (const entry& name_entry : read_directory(names_at)) {
      std::uint32_t languages_at = 0;
      if (!enter(name_entry, &languages_at)) continue;
      const pe_resource_id name = identify(name_entry.name);
      for (const entry& language : read_directory(languages_at)) {
        // The third level names data, never another directory.
        if (language.offset & 0x80000000u) continue;
        const std::uint64_t data_entry = language.offset;
        std::uint32_t data_rva = 0, data_size = 0;
        if (data_entry + 16 > tree || !read_le(bytes_, base + data_entry, &data_rva) ||
            !read_le(bytes_, base + data_entry + 4, &data_size))
          continue;
        const auto data = map(data_rva);
        if (!data || data->available < data_size || copied + data_size > bytes_.size()) continue;
        pe_resource r;
        r.type = type;
        r.name = name;
        r.language = language.name & 0xFFFFu;
        r.data.resize(data_size);
        if (data_size && !bytes_.Read(data->offset, r.data.data(), data_size)) continue;
        copied += data_size;
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

}  // namespace system_audit::ioc
