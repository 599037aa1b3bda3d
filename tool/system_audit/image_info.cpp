/*
 * Turns raw executable facts into the forms an image_info keeps: a PE type word and a Win32 path.
 * The restoring constructor sends its path through set_file_path, so a restored record and a later
 * setter call follow the same path rules.
 */
#include "tool/system_audit/image_info.h"

#include "platform/base/environment.h"

namespace system_audit {

std::uint32_t combine_type_flag(std::uint16_t subsystem, std::uint16_t characteristics) {
  static constexpr std::uint32_t kBits[17] = {
      0,        0x10000,  0x20000,   0x40000,   0,         0x80000,   0, 0x100000,  0x200000,
      0x400000, 0x800000, 0x1000000, 0x2000000, 0x4000000, 0x8000000, 0, 0x10000000};
  // Values above 16 skip the table instead of reading past its end. Subsystem 3 with
  // characteristics 0x0102 gives 0x40000 | 0x0102 = 0x40102.
  const std::uint32_t bit = subsystem < 17 ? kBits[subsystem] : 0;
  return std::uint32_t{characteristics} | bit;
}

image_info::image_info(std::wstring path, std::vector<std::uint8_t> image_hash,
                       std::uint64_t file_size) {
  set_file_path(std::move(path));
  image_hash_.swap(image_hash);
  file_size_ = file_size;
}

image_info::image_info(bool dotnet_module, const std::wstring& assembly_name,
                       const std::wstring& domain_name, std::uint32_t module_flags,
                       std::uint32_t assembly_flags, std::uint32_t pe_type,
                       std::vector<std::uint8_t> image_id, std::uint64_t version)
    : image_hash_(std::move(image_id)),
      pe_type_(pe_type),
      dotnet_module_(dotnet_module),
      file_version_(version),
      dotnet_assembly_name_(assembly_name),
      dotnet_domain_name_(domain_name),
      dotnet_module_flags_(module_flags),
      dotnet_assembly_flags_(assembly_flags) {}

void image_info::set_file_path(std::wstring path) {
  // The sensor and the kernel report native forms; product code wants Win32 paths.
  static constexpr std::wstring_view kSystemRoot = L"\\SystemRoot";
  static constexpr std::wstring_view kNtPrefix = L"\\??\\";
  static constexpr std::wstring_view kUnc = L"UNC";
  if (path.rfind(kSystemRoot, 0) == 0)
    path.replace(0, kSystemRoot.size(), platform::ExpandEnvironmentStrings(L"%SystemRoot%"));
  if (path.rfind(kNtPrefix, 0) == 0) path.erase(0, kNtPrefix.size());
  if (path.rfind(kUnc, 0) == 0) path.insert(0, L"\\\\?\\");
  file_path_ = std::move(path);
}

}  // namespace system_audit
