// What one executable file is: the image record of a path or an open handle,
// with digests, identity hash, binary type, times, version-resource texts,
// signature state, zone of origin and, for opened images, the first bytes.
// Free operations on the caller's thread; they log on "saudit".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/security/token.h"
#include "tool/system/module_info.h"
#include "tool/system_audit/image_info.h"

namespace tool::crypt {
struct cert_info;
}

namespace system_audit {

// Binary type of an ELF file.
inline constexpr std::uint32_t kElfBinaryType = 0x20000000u;

namespace image_info_provider {

// open_image_file flags.
inline constexpr DWORD kReadZoneId = 0x8;
inline constexpr DWORD kExecutableImage = 0x10;
inline constexpr DWORD kHashAnySize = 0x20;
// Files of this size or more get no digests without kHashAnySize.
inline constexpr std::uint64_t kMaxHashedSize = 20971520;
inline constexpr std::size_t kHeaderBytes = 100;

image_info get_image_info(const std::wstring& path, bool collect_signature);
image_info get_image_info_with_hashes(const std::wstring& path,
                                      std::vector<std::uint8_t> image_hash,
                                      std::vector<std::uint8_t> md5,
                                      std::vector<std::uint8_t> sha256);
image_info get_image_info_from_handle(HANDLE file, const std::wstring& path);
image_info open_image_file(const std::wstring& path, DWORD flags,
                           std::shared_ptr<platform::security::Token> token,
                           const winapi::version_reader& reader);

// The six version texts of a module's record (description, company, product,
// original name, file and product version texts) into an image record.
void set_version_texts(const winapi::module_info& info, image_info& record);

bool collect_signature_info(const std::wstring& path, image_info& record);
// The certificate-chain text of a verification result: compact JSON,
// {"certificateChains":""} without chains.
std::wstring certificate_chains_text(const tool::crypt::cert_info& info);

// False for unreadable files and those below 64 bytes; true (with 0 for no
// image) otherwise. Only the bytes of the headers are read, each offset checked
// against the file.
bool get_binary_type(HANDLE file, std::uint32_t& value);
// The ZoneId of the file's Zone.Identifier stream (at most 64 KiB read); 0
// when there is none.
std::int32_t get_zone_id(const std::wstring& path);
// The ZoneId of a Zone.Identifier stream's text: the digits after the first
// "=" behind "ZoneId" (base 10, leading white space skipped); 0 without them.
std::int32_t zone_id_from_text(std::string_view text);
std::wstring get_final_path(HANDLE file, const std::wstring& path);
void fill_file_stats(HANDLE file, image_info& record);

bool is_unc_path(const std::wstring& path);
// Whether the journal was read from `usn`; the outputs only when its first
// close record carries exactly that USN.
bool is_image_modified(const std::wstring& path, std::int64_t usn, std::uint64_t& timestamp,
                       DWORD& reason);
namespace detailed {
// The close record at the open file's current USN.
bool is_image_modified(const std::wstring& path, HANDLE file, std::uint64_t& timestamp,
                       DWORD& reason);
}  // namespace detailed

std::vector<std::uint8_t> get_file_md5(HANDLE file);
std::vector<std::uint8_t> get_file_sha256(HANDLE file);
std::vector<std::uint8_t> get_file_md5(const std::wstring& path);
std::vector<std::uint8_t> get_file_sha256(const std::wstring& path);

}  // namespace image_info_provider
}  // namespace system_audit
