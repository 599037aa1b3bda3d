// The reports of the Office antivirus provider: one UTF-8 JSON object per
// pipe message, and the file type decision of a downloaded file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VELTA::BL {

struct OfficeAntivirusReport {
  std::wstring download_path;
  std::wstring download_url;
  std::wstring app_name;
  std::uint32_t pid = 0;
  std::uint64_t session = 0;
  std::wstring image_path;
  std::uint64_t create_time = 0;  // FILETIME of the downloading process
};

// URLs longer than this are refused.
inline constexpr std::size_t kMaxDownloadUrl = 8192;

// Every key of the report with its JSON type; DownloadPath and DownloadUrl
// Base64 of UTF-8. Any process may write to the pipe, so the path must be an
// absolute local drive path ("C:\..."; no UNC, device, "\\?\" or relative
// form, no "." or ".." part) and the URL at most kMaxDownloadUrl characters.
// Raises std::runtime_error naming what is wrong.
// `utf8` is the report's text, already checked to be UTF-8.
OfficeAntivirusReport ParseOfficeAntivirusReport(const std::string& utf8);

// The FileType code of a downloaded file from its first bytes (at most 100),
// its PE type and its names.
std::uint32_t DownloadFileType(const std::vector<std::uint8_t>& header, std::uint32_t pe_type,
                               const std::wstring& path, const std::wstring& url);

}  // namespace VELTA::BL
