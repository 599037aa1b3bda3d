/*
 * Answers a process's identity, image and ancestry from a runtime record, and its memory sections
 * by walking the live address space. The first matching subterms call opens the process, suspends
 * it, steps through its regions, merges them into sections and looks for a PE image at each
 * allocation base; the outcome is cached for later calls. One mutex covers both the cached section
 * list and the account name lookups, so those lookups wait while a walk is running.
 */
#include "tool/system_audit/ioc/terms/process_item.h"

#include <cstdio>
#include <exception>

#include "tool/system/path_pattern.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/ioc/pe_reader.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/native_name_resolver.h"
#include "tool/system_audit/runtime_process_info.h"

namespace system_audit::ioc::terms {

namespace {

constexpr std::wstring_view kProcessItemPaths[] = {
    L"ProcessItem/pid",
    L"ProcessItem/upid",
    L"ProcessItem/parentpid",
    L"ProcessItem/startTime",
    L"ProcessItem/name",
    L"ProcessItem/path",
    L"ProcessItem/FullPath",
    L"ProcessItem/arguments",
    L"ProcessItem/Md5Sum",
    L"ProcessItem/Sha256Sum",
    L"ProcessItem/SecurityID",
    L"ProcessItem/Username",
    L"ProcessItem/SecurityType",
    L"ProcessItem/Parent/FullPath",
    L"ProcessItem/Parent/arguments",
    L"ProcessItem/Parent/name",
    L"ProcessItem/Parent/Parent/FullPath",
    L"ProcessItem/Parent/Parent/arguments",
    L"ProcessItem/Parent/Parent/name",
};

constexpr wchar_t kSectionsPath[] = L"ProcessItem/SectionList/MemorySection";

constexpr int kSidTypeUnknown = 8;
// The longest mapped name asked for: the longest path Windows names.
constexpr DWORD kMaxMappedName = 32767;
// No address space has more regions; a source that never ends stops here.
constexpr std::size_t kMaxRegions = 1u << 20;

// The dot is put back only when there is an extension, so a process called "System" does not
// become "System.".
std::wstring image_file_name(const std::wstring& path) {
  std::wstring name, extension;
  tool::split_path(path, nullptr, nullptr, &name, &extension);
  return extension.empty() ? name : name + L"." + extension;
}

std::wstring image_folder(const std::wstring& path) {
  std::wstring drive, directory;
  tool::split_path(path, &drive, &directory, nullptr, nullptr);
  return drive + L":" + directory;
}

// The bytes of an image in another process, from its base.
class process_image_reader : public platform::pe::ImageReader {
 public:
  process_image_reader(process_memory& memory, std::uint32_t pid, std::uint64_t base)
      : memory_(memory), pid_(pid), base_(base) {}
  // Addresses beyond 2 GiB from the base belong to no image.
  std::uint64_t size() const override { return 0x80000000ull; }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    // Written as a subtraction because offset + n could wrap around. With offset 0x7FFFFFFF one
    // byte is left, so n = 2 is refused; the first test keeps the subtraction from going below
    // zero.
    if (offset > size() || n > size() - offset) return false;
    // A short read counts as a failure, so a partly filled buffer is not reported as success.
    return memory_.read(pid_, base_ + offset, out, n) == n;
  }

 private:
  process_memory& memory_;
  std::uint32_t pid_;
  std::uint64_t base_;
};

// Resumes a suspended process on every way out of the walk.
class resume_guard {
 public:
  resume_guard(process_memory& memory, std::uint32_t pid, bool suspended)
      : memory_(memory), pid_(pid), suspended_(suspended) {}
  ~resume_guard() {
    if (suspended_) memory_.resume(pid_);
  }
  resume_guard(const resume_guard&) = delete;
  resume_guard& operator=(const resume_guard&) = delete;

 private:
  process_memory& memory_;
  std::uint32_t pid_;
  bool suspended_;
};

}  // namespace

// Each narrower request switches on what it hangs from: asking for imports alone also sets
// sections_, as import terms are reached only through a section's PE information. Without that the
// walk would be skipped and no imports found.
process_item::process_item(std::shared_ptr<const system_audit::runtime_process_info> process,
                           bool sections, bool pe_info, bool imports, bool exports,
                           std::shared_ptr<process_memory> memory)
    : process_(std::move(process)),
      sections_(sections || pe_info || imports || exports),
      pe_info_(pe_info || imports || exports),
      imports_(imports),
      exports_(exports),
      memory_(std::move(memory)) {}

std::wstring process_item::name() const { return L"ProcessItem"; }

term_value process_item::attribute(const std::wstring& path) const {
  const auto& p = *process_;
  switch (find_path(path, kProcessItemPaths).value_or(~std::size_t{0})) {
    case 0: return make_uint32_value(p.pid());
    case 1: return make_uint64_value(p.unique_pid());
    case 2: return make_uint32_value(p.parent_pid());
    case 3: return make_int64_value(convertor::filetime_to_unix_time(p.start_time()));
    case 4: return make_text_value(image_file_name(p.image_path()));
    case 5: return make_text_value(image_folder(p.image_path()));
    case 6: return make_text_value(p.image_path());
    case 7: return make_text_value(p.command_line());
    case 8: return make_text_value(convertor::to_hex_wstring(p.image_hash_md5()));
    case 9: return make_text_value(convertor::to_hex_wstring(p.image_hash_sha256()));
    case 10: return make_text_value(p.user_sid());
    case 11: {
      std::lock_guard lock(mutex_);
      return make_text_value(user_name_.get(p.user_sid()));
    }
    case 12: {
      std::lock_guard lock(mutex_);
      const int type = user_name_.sid_type(p.user_sid());
      return make_text_value(convertor::sid_type_to_string(type ? type : kSidTypeUnknown));
    }
    case 13: return make_text_value(p.parent_image_path());
    case 14: return make_text_value(p.parent_command_line());
    case 15: return make_text_value(image_file_name(p.parent_image_path()));
    case 16: return make_text_value(p.grandparent_image_path());
    case 17: return make_text_value(p.grandparent_command_line());
    case 18: return make_text_value(image_file_name(p.grandparent_image_path()));
    default: throw_unknown_attribute();
  }
}

bool process_item::exists(const std::wstring& path) const {
  return find_path(path, kProcessItemPaths).has_value();
}

std::vector<std::wstring> process_item::subterm_paths() const { return {kSectionsPath}; }

std::vector<std::shared_ptr<term>> process_item::subterms(const std::wstring& path) const {
  // Pid 0, a request without sections or a missing memory source gives an empty list before the
  // process is touched, and loaded_ stays unset.
  if (!same_path(path, kSectionsPath) || process_->pid() == 0 || !sections_ || !memory_) return {};
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    // Set before the walk, so a process that could not be opened is not tried again and keeps an
    // empty list.
    loaded_ = true;
    sections_list_ = load_sections();
  }
  return {sections_list_.begin(), sections_list_.end()};
}

std::vector<std::shared_ptr<memory_section>> process_item::load_sections() const {
  const std::uint32_t pid = process_->pid();
  std::vector<std::shared_ptr<memory_section>> list;
  if (const DWORD e = memory_->open(pid); e != ERROR_SUCCESS) {
    logger().stream(200) << "process_item unable to open process pid=" << pid << ": 0x" << hex_code(e);
    return list;
  }
  // Only a process this walk suspended is resumed by it.
  resume_guard resume(*memory_, pid, memory_->suspend(pid));
  try {
    std::uint64_t address = 0;
    memory_region_info region;
    DWORD error = ERROR_SUCCESS;
    std::size_t walked = 0;
    for (; walked < kMaxRegions; ++walked) {
      // A failed query is the usual end of the walk, past the last region; its error is reported
      // below only when no step was completed.
      if (!memory_->query_region(pid, address, &region, &error)) break;
      // A free region belongs to no allocation, so its allocation base could not be used for
      // merging.
      if (region.state != kMemFree) add_region(list, region);
      const std::uint64_t next = region.base_address + region.region_size;
      // Stops a walk that no longer advances, as with a region of size 0 or an end that wraps past
      // 64 bits. Normally a region at 0x10000 with size 0x1000 leads on to 0x11000.
      if (next <= address) break;
      address = next;
    }
    if (walked == 0) {
      logger().stream(200) << "process_item unable to enumerate memory sections for pid=" << pid
                           << ": error=0x" << hex_code(error);
    }
  } catch (const std::exception& e) {
    logger().stream(200) << "process_item unable to fill memory section process pid=" << pid
                         << ": " << e.what();
    // An exception drops even the sections already collected; the guard above still resumes the
    // process.
    return {};
  }
  return list;
}

void process_item::add_region(std::vector<std::shared_ptr<memory_section>>& list,
                              const memory_region_info& region) const {
  // Regions arrive in ascending address order, so comparing with the last section is enough.
  // Regions at 0x400000 and 0x401000 with allocation base 0x400000 and sizes 0x1000 and 0x5000
  // become one section of 0x6000 bytes. File name and image are looked up only for the first of
  // them.
  if (!list.empty() && list.back()->allocation_base() == region.allocation_base) {
    list.back()->add_region(region.base_address, region.region_size, region.state,
                            region.protection, region.type);
    return;
  }
  std::wstring name;
  // Private memory has no file behind it and keeps an empty name, which also spares the hashing.
  if (region.type == kMemMapped || region.type == kMemImage) name = mapped_name(region.base_address);
  memory_region first;
  first.base_address = region.base_address;
  first.allocation_base = region.allocation_base;
  first.allocation_protection = region.allocation_protection;
  first.size = region.region_size;
  first.state = region.state;
  first.protection = region.protection;
  first.type = region.type;
  auto section = std::make_shared<memory_section>(first, name);
  // Tried for private memory too; an allocation without readable PE headers simply gets no image.
  add_image(*section, region.allocation_base, name);
  list.push_back(std::move(section));
}

// Failure is answered with an empty name, so that a section can still be made, only without a file
// and hashes.
std::wstring process_item::mapped_name(std::uint64_t address) const {
  try {
    // Grown while the call asks for more, up to the longest path there is.
    std::vector<wchar_t> buffer(260);
    for (;;) {
      DWORD error = ERROR_SUCCESS;
      const DWORD n = memory_->mapped_file_name(process_->pid(), address, buffer.data(),
                                                static_cast<DWORD>(buffer.size()), &error);
      if (n != 0) {
        const std::wstring native(buffer.data(), std::min<std::size_t>(n, buffer.size()));
        return native_name_resolver::instance().to_dos_path(native);
      }
      const bool more = error == ERROR_MORE_DATA || error == ERROR_INSUFFICIENT_BUFFER;
      if (!more) return {};
      // The size runs 260, 520, 1040 and so on to 16640, then 32767 instead of 33280; a call that
      // wants more even then is logged and given up, which ends the loop.
      if (buffer.size() >= kMaxMappedName) {
        logger().stream(200) << "process_item: unable to get mapped file name: error=0x"
                             << hex_code(error);
        return {};
      }
      buffer.resize(std::min<std::size_t>(buffer.size() * 2, kMaxMappedName));
    }
  } catch (const std::exception& e) {
    logger().stream(200) << "process_item: unable to get mapped file name: " << e.what();
  }
  return {};
}

void process_item::add_image(memory_section& section, std::uint64_t base,
                             const std::wstring& name) const {
  process_image_reader bytes(*memory_, process_->pid(), base);
  pe_reader reader(bytes, pe_reader::layout::image);
  if (reader.read_headers() != pe_status::ok) return;
  const pe_headers& h = reader.headers();
  auto info = std::make_shared<pe_info>(base, h.time_stamp, h.subsystem, h.characteristics, name);
  // Each image's width is its own headers'.
  const char* width = h.pe32 ? "32bit" : "64bit";
  // A directory counts only when the header lists that many entries and its address is not zero;
  // index 0 is the export directory and 1 the import directory.
  const auto present = [&](std::size_t index) {
    return index < h.directories.size() && h.directories[index].rva != 0;
  };
  if (exports_ && present(0)) {
    if (const auto exports = reader.exports()) {
      // The directory's numbers go along with each function, as the first add_export makes the
      // term from them; a directory with no functions makes none.
      for (const auto& f : exports->functions)
        info->add_export(f.name, f.ordinal, exports->number_of_functions,
                         exports->number_of_names, exports->time_stamp);
    } else {
      logger().stream(200) << "process_item unable to enumerate module " << width
                           << " exports module='" << name << "': error=0x"
                           << hex_code(ERROR_PARTIAL_COPY);
    }
  }
  if (imports_ && present(1)) {
    // Checked first so that an unreadable import table is logged instead of looking like an image
    // with no imports.
    if (reader.map(h.directories[1].rva)) {
      for (const auto& module : reader.imports())
        for (const auto& f : module.functions) info->add_import(module.module_name, f.name, f.ordinal);
    } else {
      logger().stream(200) << "process_item unable to enumerate module " << width
                           << " imports module='" << name << "': error=0x"
                           << hex_code(ERROR_PARTIAL_COPY);
    }
  }
  // Attached even when exports or imports could not be read, so the header values stay available.
  section.add_pe_info(std::move(info));
}

}  // namespace system_audit::ioc::terms
