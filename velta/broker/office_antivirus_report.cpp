#include "velta/broker/office_antivirus_report.h"

#include <cpprest/json.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "velta/ummon/ummon_json.h"

namespace VELTA::BL {

namespace {

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

bool IsLocalDrivePath(const std::wstring& path) {
  if (path.size() < 4 || path[1] != L':' || path[2] != L'\\') return false;
  const wchar_t drive = path[0];
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
  if (path.find(L'/') != std::wstring::npos || path.find(L'\0') != std::wstring::npos) return false;
  std::size_t start = 3;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L'\\', start), path.size());
    const std::wstring_view part(path.data() + start, end - start);
    if (part.empty() || part == L"." || part == L".." || part.find(L':') != part.npos) return false;
    start = end + 1;
  }
  return true;
}

// The extension of the file name, from its last "." with the dot; none for
// "." and "..".
std::wstring Extension(const std::wstring& name) {
  if (name == L"." || name == L"..") return std::wstring();
  const auto dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

}  // namespace

OfficeAntivirusReport ParseOfficeAntivirusReport(const std::string& utf8) {
  std::error_code error;
  const web::json::value object = web::json::value::parse(utf8, error);
  if (error || !object.is_object()) throw std::runtime_error("the report is no JSON object");
  OfficeAntivirusReport report;
  report.download_path = detail::ReadEncodedText(object, "DownloadPath");
  report.download_url = detail::ReadEncodedText(object, "DownloadUrl");
  report.app_name = detail::ReadText(object, "AppName");
  report.pid = static_cast<std::uint32_t>(detail::ReadNumber(object, "PID"));
  report.session = detail::ReadNumber(object, "Session");
  report.image_path = detail::ReadText(object, "ImagePath");
  report.create_time = detail::ReadNumber(object, "CreateTime");
  if (!IsLocalDrivePath(report.download_path)) {
    throw std::runtime_error("Report key DownloadPath is not an absolute local drive path");
  }
  if (report.download_url.size() > kMaxDownloadUrl) {
    throw std::runtime_error("Report key DownloadUrl is longer than " +
                             std::to_string(kMaxDownloadUrl) + " characters");
  }
  return report;
}

std::uint32_t DownloadFileType(const std::vector<std::uint8_t>& header, std::uint32_t pe_type,
                               const std::wstring& path, const std::wstring& url) {
  if (header.size() >= 4) {
    if (header[0] == 'M' && header[1] == 'Z') return 1;
    if (header[0] == 0x50 && header[1] == 0x4B && header[2] == 0x03 && header[3] == 0x04) return 2;
    const std::uint32_t magic = header[0] | (std::uint32_t{header[1]} << 8) |
                                (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
    if (magic == 0xFEEDFACE || magic == 0xCEFAEDFE || magic == 0xFEEDFACF || magic == 0xCFFAEDFE) {
      return 3;
    }
  }
  if (pe_type != 0) return 1;
  const std::wstring upper_path = Upper(path);
  const std::wstring upper_url = Upper(url);
  const auto slash = upper_path.rfind(L'\\');
  const std::wstring name = slash == std::wstring::npos ? upper_path : upper_path.substr(slash + 1);
  const std::wstring wpad = L"WPAD.DAT";
  if (name == wpad || (upper_url.size() >= wpad.size() &&
                       upper_url.compare(upper_url.size() - wpad.size(), wpad.size(), wpad) == 0)) {
    return 5;
  }
  const std::wstring extension = Extension(name);
  if (extension == L".PS1") return 6;
  if (extension == L".DMG") return 4;
  if (extension == L".EXE" || extension == L".DLL" || extension == L".SYS") return 1;
  static const std::array<const wchar_t*, 24> kScripts = {
      L".MSI", L".MSP",  L".MST",  L".VBS", L".VBE", L".JS",  L".JSE", L".PS1",
      L".PSD1", L".PSM1", L".PY",  L".PYD", L".PYC", L".BAT", L".CMD", L".PL",
      L".PM",  L".HTA",  L".CHM",  L".WSF", L".WSC", L".WSH", L".SCT", L".CSPROJ"};
  for (const wchar_t* script : kScripts) {
    if (extension == script) return 7;
  }
  return 0;
}

}  // namespace VELTA::BL
