// The value record of one executable image: where it lies, its identity hash
// and content digests, version resource, signature state, file times, execution
// statistics, download zone, first bytes and .NET data. A plain value: it owns
// every text and vector, copies member by member and carries no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/time.h"

namespace system_audit {

// The PE type of an image: the COFF characteristics in the low 16 bits and the
// one bit above them that names the subsystem (none for 0, 4, 6, 15 and values
// beyond 16).
std::uint32_t combine_type_flag(std::uint16_t subsystem, std::uint16_t characteristics);

// Each setter touches its own field alone, and no field is worked out from another. After a change
// of path or content the caller must therefore refresh hashes, size, versions and times itself, or
// the record will mix two states of the file.
class image_info {
 public:
  // Leaves texts and vectors empty, numbers 0 and flags false. The record has no separate "unset"
  // state, so a reader can't tell a field that was never filled from one set to its default.
  image_info() = default;
  // A restored record: path (normalised), identity hash and size; every other
  // field at its default.
  image_info(std::wstring path, std::vector<std::uint8_t> image_hash, std::uint64_t file_size);
  // A .NET module report of the sensor's API monitor.
  image_info(bool dotnet_module, const std::wstring& assembly_name, const std::wstring& domain_name,
             std::uint32_t module_flags, std::uint32_t assembly_flags, std::uint32_t pe_type,
             std::vector<std::uint8_t> image_id, std::uint64_t version);

  // The getters that return a reference point into this record. Copy the value if it must outlive
  // the record or a later call of the matching setter.
  const std::wstring& file_path() const { return file_path_; }
  void set_file_path(std::wstring path);
  const std::vector<std::uint8_t>& image_hash() const { return image_hash_; }
  // The value is taken by copy or move and swapped in, so a caller that moves its vector pays for
  // no copy; the old bytes are released with the parameter. Length is not checked, and an empty
  // vector clears the field. The other swapping setters work the same way.
  void set_image_hash(std::vector<std::uint8_t> value) { image_hash_.swap(value); }
  const std::vector<std::uint8_t>& image_hash_md5() const { return image_hash_md5_; }
  void set_image_hash_md5(std::vector<std::uint8_t> value) { image_hash_md5_.swap(value); }
  const std::vector<std::uint8_t>& image_hash_sha256() const { return image_hash_sha256_; }
  void set_image_hash_sha256(std::vector<std::uint8_t> value) { image_hash_sha256_.swap(value); }
  const std::vector<std::uint8_t>& image_hash_vhs() const { return image_hash_vhs_; }
  void set_image_hash_vhs(std::vector<std::uint8_t> value) { image_hash_vhs_.swap(value); }
  std::uint64_t file_size() const { return file_size_; }
  void set_file_size(std::uint64_t value) { file_size_ = value; }
  std::uint32_t pe_type() const { return pe_type_; }
  // Stored as given. combine_type_flag builds the layout, but this setter does not call it, so the
  // caller passes the finished value.
  void set_pe_type(std::uint32_t value) { pe_type_ = value; }
  bool dotnet_module() const { return dotnet_module_; }
  void set_dotnet_module(bool value) { dotnet_module_ = value; }
  std::uint64_t product_version() const { return product_version_; }
  // The numeric versions and the version strings are separate fields; setting one does not update
  // the other.
  void set_product_version(std::uint64_t value) { product_version_ = value; }
  std::uint64_t file_version() const { return file_version_; }
  void set_file_version(std::uint64_t value) { file_version_ = value; }
  const std::wstring& product_name() const { return product_name_; }
  void set_product_name(const std::wstring& value) { product_name_ = value; }
  const std::wstring& vendor_name() const { return vendor_name_; }
  void set_vendor_name(const std::wstring& value) { vendor_name_ = value; }
  const std::wstring& file_description() const { return file_description_; }
  void set_file_description(const std::wstring& value) { file_description_ = value; }
  const std::wstring& original_file_name() const { return original_file_name_; }
  void set_original_file_name(const std::wstring& value) { original_file_name_ = value; }
  const std::wstring& signer_organization() const { return signer_organization_; }
  void set_signer_organization(const std::wstring& value) { signer_organization_ = value; }
  const std::wstring& certificate_chains() const { return certificate_chains_; }
  void set_certificate_chains(const std::wstring& value) { certificate_chains_ = value; }
  // Returned by value, unlike product_name(): the result is an independent copy that later setter
  // calls don't affect, at the price of an allocation for longer text.
  std::wstring product_version_string() const { return product_version_string_; }
  void set_product_version_string(const std::wstring& value) { product_version_string_ = value; }
  std::wstring file_version_string() const { return file_version_string_; }
  void set_file_version_string(const std::wstring& value) { file_version_string_ = value; }
  std::uint64_t signature_time() const { return signature_time_; }
  // Both overloads store the same 64-bit form. The integer overload does no conversion, so it
  // expects FILETIME ticks (100 ns units since 1601), not Unix seconds. This holds for every time
  // pair below.
  void set_signature_time(const ::FILETIME& value) { signature_time_ = to_u64(value); }
  void set_signature_time(std::uint64_t value) { signature_time_ = value; }
  std::uint32_t sigflags() const { return sigflags_; }
  void set_sigflags(std::uint32_t value) { sigflags_ = value; }
  std::uint64_t creation_time() const { return creation_time_; }
  void set_creation_time(const ::FILETIME& value) { creation_time_ = to_u64(value); }
  void set_creation_time(std::uint64_t value) { creation_time_ = value; }
  std::uint64_t last_modify_time() const { return last_modify_time_; }
  void set_last_modify_time(const ::FILETIME& value) { last_modify_time_ = to_u64(value); }
  void set_last_modify_time(std::uint64_t value) { last_modify_time_ = value; }
  std::uint64_t change_time() const { return change_time_; }
  // The image info cache has no column for this time, so a record read back from there has 0 here.
  void set_change_time(const ::FILETIME& value) { change_time_ = to_u64(value); }
  void set_change_time(std::uint64_t value) { change_time_ = value; }
  std::uint64_t last_write_time() const { return last_write_time_; }
  void set_last_write_time(const ::FILETIME& value) { last_write_time_ = to_u64(value); }
  void set_last_write_time(std::uint64_t value) { last_write_time_ = value; }
  std::uint64_t first_exec_time() const { return first_exec_time_; }
  void set_first_exec_time(const ::FILETIME& value) { first_exec_time_ = to_u64(value); }
  void set_first_exec_time(std::uint64_t value) { first_exec_time_ = value; }
  std::uint32_t file_attributes() const { return file_attributes_; }
  void set_file_attributes(std::uint32_t value) { file_attributes_ = value; }
  std::uint32_t execution_count() const { return execution_count_; }
  // Replaces the count; adding one for a new execution is up to the caller.
  void set_execution_count(std::uint32_t value) { execution_count_ = value; }
  const std::vector<std::uint8_t>& modifier_image_hash() const { return modifier_image_hash_; }
  // Copies from a reference, so the caller keeps its own vector, in contrast to the hash setters
  // that take theirs by value.
  void set_modifier_image_hash(const std::vector<std::uint8_t>& value) {
    modifier_image_hash_ = value;
  }
  const std::wstring& modifier_file_name() const { return modifier_file_name_; }
  void set_modifier_file_name(const std::wstring& value) { modifier_file_name_ = value; }
  std::int32_t zone_id() const { return zone_id_; }
  void set_zone_id(std::int32_t value) { zone_id_ = value; }
  bool sent() const { return sent_; }
  // Changes this record only. When the image info cache updates a hash it already holds, it keeps
  // the stored mark and ignores this one; the flag counts only when the row is new.
  void set_sent(bool value) { sent_ = value; }
  // The process that downloaded the file: its image path and image MD5.
  const std::wstring& downloader_image_path() const { return downloader_image_path_; }
  // The downloader's path and MD5 are not among the columns of the image info cache, so they are
  // lost when a record passes through it.
  void set_downloader_image_path(const std::wstring& value) { downloader_image_path_ = value; }
  const std::vector<std::uint8_t>& downloader_image_md5() const { return downloader_image_md5_; }
  void set_downloader_image_md5(const std::vector<std::uint8_t>& value) {
    downloader_image_md5_ = value;
  }
  const std::vector<std::uint8_t>& file_header() const { return file_header_; }
  // Takes however many bytes the caller read; no limit is applied here, and the image info cache
  // does not store them.
  void set_file_header(std::vector<std::uint8_t> value) { file_header_.swap(value); }
  std::wstring dotnet_assembly_name() const { return dotnet_assembly_name_; }
  void set_dotnet_assembly_name(const std::wstring& value) { dotnet_assembly_name_ = value; }
  std::wstring dotnet_domain_name() const { return dotnet_domain_name_; }
  void set_dotnet_domain_name(const std::wstring& value) { dotnet_domain_name_ = value; }
  std::uint32_t dotnet_module_flags() const { return dotnet_module_flags_; }
  void set_dotnet_module_flags(std::uint32_t value) { dotnet_module_flags_ = value; }
  std::uint32_t dotnet_assembly_flags() const { return dotnet_assembly_flags_; }
  void set_dotnet_assembly_flags(std::uint32_t value) { dotnet_assembly_flags_ = value; }

  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 0x100000002, which is 4294967298.
  static std::uint64_t to_u64(const ::FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  }

 private:
  std::wstring file_path_;
  // The key under which the image info cache finds a record; the digests below are only carried
  // along. The .NET constructor puts its image id here.
  std::vector<std::uint8_t> image_hash_;
  std::vector<std::uint8_t> image_hash_md5_;
  std::vector<std::uint8_t> image_hash_sha256_;
  std::vector<std::uint8_t> image_hash_vhs_;
  // The defaults on the numeric and bool members are needed: the non-default constructors set only
  // some fields, and without them the rest would hold indeterminate values.
  std::uint64_t file_size_ = 0;
  std::uint32_t pe_type_ = 0;
  bool dotnet_module_ = false;
  std::uint64_t product_version_ = 0;
  std::uint64_t file_version_ = 0;
  std::wstring product_name_;
  std::wstring vendor_name_;
  std::wstring file_description_;
  std::wstring original_file_name_;
  std::wstring signer_organization_;
  std::wstring certificate_chains_;
  std::wstring product_version_string_;
  std::wstring file_version_string_;
  std::uint64_t signature_time_ = 0;
  std::uint32_t sigflags_ = 0;
  std::uint64_t creation_time_ = 0;
  // Goes to the cache column modification_time, while last_write_time_ has a column of its own.
  // Keep the two apart when copying records.
  std::uint64_t last_modify_time_ = 0;
  std::uint64_t change_time_ = 0;
  std::uint64_t last_write_time_ = 0;
  std::uint64_t first_exec_time_ = 0;
  std::uint32_t file_attributes_ = 0;
  std::uint32_t execution_count_ = 0;
  std::vector<std::uint8_t> modifier_image_hash_;
  std::wstring modifier_file_name_;
  std::int32_t zone_id_ = 0;
  bool sent_ = false;
  std::vector<std::uint8_t> file_header_;
  std::wstring downloader_image_path_;
  std::vector<std::uint8_t> downloader_image_md5_;
  // The .NET fields are filled by the .NET constructor or their setters; the image info cache has
  // no columns for them.
  std::wstring dotnet_assembly_name_;
  std::wstring dotnet_domain_name_;
  std::uint32_t dotnet_module_flags_ = 0;
  std::uint32_t dotnet_assembly_flags_ = 0;
};

}  // namespace system_audit
