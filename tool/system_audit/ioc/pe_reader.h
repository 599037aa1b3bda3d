// A bounded reader of PE images for the file and process terms: the headers,
// the section table, the export and import directories and the resource tree,
// from a file's bytes or from an image as a process maps it. Every offset the
// image gives is checked against the bytes there are: a directory ends at the
// end of its section, names end inside their section, the resource tree is
// read at most three levels deep with each directory visited once, so a
// damaged or hostile image is read in time proportional to its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pe/pe_image.h"

namespace system_audit::ioc {

struct pe_section_header {
  std::wstring name;  // up to 8 characters
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

struct pe_headers {
  std::uint16_t machine = 0;
  std::uint16_t number_of_sections = 0;  // as declared
  std::uint32_t time_stamp = 0;
  std::uint16_t optional_header_size = 0;
  std::uint16_t characteristics = 0;
  bool pe32 = false;  // machine 0x14C: the 32-bit optional header
  std::uint64_t image_base = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t checksum = 0;
  std::uint16_t subsystem = 0;
  std::vector<platform::pe::DataDirectory> directories;  // those inside the optional header
  std::uint64_t optional_header_end = 0;                 // file offset of the section table
  // The declared headers that the bytes hold, in order.
  std::vector<pe_section_header> sections;
};

enum class pe_status {
  ok,
  not_mz,             // no "MZ"
  bad_signature,      // no "PE\0\0" where the DOS header points
  no_optional_header  // optional header size 0
};

struct pe_export_entry {
  std::wstring name;  // empty: exported by ordinal only
  std::uint32_t ordinal = 0;
};

struct pe_exports {
  std::wstring dll_name;
  std::uint32_t number_of_functions = 0;  // as declared
  std::uint32_t number_of_names = 0;
  std::uint32_t time_stamp = 0;
  std::uint32_t ordinal_base = 0;
  // One per function index the section holds, in index order.
  std::vector<pe_export_entry> functions;
};

struct pe_import_entry {
  std::wstring name;  // empty: imported by ordinal
  std::uint32_t ordinal = 0;
};

struct pe_import_module {
  std::wstring module_name;
  std::vector<pe_import_entry> functions;
};

// A resource name or type: a number, or a text of its own.
struct pe_resource_id {
  bool named = false;
  std::uint32_t id = 0;
  std::wstring text;
};

struct pe_resource {
  pe_resource_id type;
  pe_resource_id name;
  std::uint32_t language = 0;
  std::vector<std::uint8_t> data;
};

class pe_reader {
 public:
  enum class layout { file, image };

  // `bytes` holds the file (file layout: addresses map through the section
  // table) or the image as mapped from its base (image layout: an address is
  // the offset). The reader does not own the bytes.
  pe_reader(const platform::pe::ImageReader& bytes, layout how) : bytes_(bytes), layout_(how) {}

  pe_status read_headers();
  const pe_headers& headers() const { return headers_; }

  // Empty when the image has no export directory or it cannot be read.
  std::optional<pe_exports> exports() const;
  std::vector<pe_import_module> imports() const;
  // Every resource (type, name, language) with a copy of its data; the copies
  // together never exceed the bytes of the image.
  std::vector<pe_resource> resources() const;
  // The range of the resource directory (address, size); size 0 without one.
  platform::pe::DataDirectory resource_directory() const { return directory(2); }

  // The bytes at an address up to the end of its section (image layout: up to
  // the end of the image): their offset and how many there are.
  struct span {
    std::uint64_t offset = 0;
    std::uint64_t available = 0;
  };
  std::optional<span> map(std::uint32_t address) const;

 private:
  platform::pe::DataDirectory directory(std::size_t index) const;
  bool read(std::uint64_t offset, void* out, std::size_t n) const { return bytes_.Read(offset, out, n); }
  // A NUL-terminated narrow text at an address, ending inside its section.
  std::optional<std::string> read_name(std::uint32_t address) const;

  const platform::pe::ImageReader& bytes_;
  layout layout_;
  pe_headers headers_;
};

}  // namespace system_audit::ioc
